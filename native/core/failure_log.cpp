#include "failure_log.hpp"

#include <vector>

#include "placeholder.hpp"

namespace murvel::placeholder {

namespace {
// This thread's innermost place segment and innermost fill.
thread_local Segment* innermost = nullptr;
thread_local Fill* innermost_fill = nullptr;

constexpr int info_level = 20;     // logging.INFO
constexpr int warning_level = 30;  // logging.WARNING

// Drop the exception now set, unless it ends the call.
void drop_unless_it_ends_the_call() {
    if (ends_the_call()) raise_current();
    PyErr_Clear();
}
}  // namespace

Segment::Segment(Describe describe) noexcept : describe_(describe), outer_(innermost) { innermost = this; }

Segment::~Segment() { innermost = outer_; }

Fill::Fill(const char* logger_name, PyObject* env) noexcept
    : Segment(&no_place), logger_name_(logger_name), env_(env), outer_fill_(innermost_fill) {
    innermost_fill = this;
}

Fill::~Fill() {
    innermost_fill = outer_fill_;
    Py_XDECREF(kept_);
    Py_XDECREF(logger_);
}

Fill* Fill::current() noexcept { return innermost_fill; }

void Fill::keep_failure() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    // The log line needs the exception's type and text, not its frames: a
    // handler that keeps records must not keep the caller's variables alive.
    if (value != nullptr && PyExceptionInstance_Check(value)) PyException_SetTraceback(value, Py_None);
    Py_XSETREF(kept_, value);
    PyErr_Clear();
}

PyObject* Fill::logger() {
    if (logger_ == nullptr) {
        Owned logging(PyImport_ImportModule("logging"));
        logger_ = call_method(logging, Owned(PyUnicode_FromString("getLogger")), Owned(PyUnicode_FromString(logger_name_)))
                      .release();
    }
    return logger_;
}

bool Fill::enabled_for(int level) {
    try {
        Owned enabled = call_method(logger(), Owned(PyUnicode_FromString("isEnabledFor")), Owned(PyLong_FromLong(level)));
        return truth(enabled);
    } catch (const PyError&) {
        drop_unless_it_ends_the_call();
        return false;
    }
}

void Fill::emit(const char* method, PyObject* args) {
    try {
        Owned bound = getattr(logger(), Owned(PyUnicode_FromString(method)));
        Owned result(PyObject_Call(bound, args, nullptr));
    } catch (const PyError&) {
        drop_unless_it_ends_the_call();
    }
}

// The segments from this fill inward, joined by ", ".
Owned Fill::place() const {
    std::vector<const Segment*> chain;
    for (const Segment* s = innermost; s != nullptr && s != this; s = s->outer_) chain.push_back(s);
    Owned parts(check(PyList_New(0)));
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Owned text = (*it)->describe_(*it);
        if (PyUnicode_Check(text) && PyUnicode_GET_LENGTH(text) > 0) check(PyList_Append(parts, text));
    }
    if (PyList_GET_SIZE(parts.get()) == 0) return Owned(PyUnicode_FromString("the whole text"));
    return Owned(PyUnicode_Join(Owned(PyUnicode_FromString(", ")), parts));
}

void Fill::log(PyObject* expr) {
    Owned kept = Owned::maybe(kept_);  // this failure's exception, if the guard kept one
    kept_ = nullptr;
    if (!enabled_for(warning_level)) return;
    try {
        Owned where = place();
        if (kept) {
            // the exception's text is made by the logging call, lazily
            Owned reason_type(PyUnicode_FromString(Py_TYPE(kept.get())->tp_name));
            Owned tip = hint(kept, expr);
            Owned args(Py_BuildValue("(sOOOOO)", "placeholder %r not filled at %s: %s: %s%s", expr, where.get(),
                                     reason_type.get(), kept.get(), tip.get()));
            emit("warning", args);
        } else {
            Owned args(Py_BuildValue("(sOO)", "placeholder %r not filled at %s: its text is split where runs cannot be joined",
                                     expr, where.get()));
            emit("warning", args);
        }
    } catch (const PyError&) {
        drop_unless_it_ends_the_call();
    }
}

// murvel._explain.hint(exc, expr, env) for a NameError or a SyntaxError
// ("did you mean 'client'?", typographic quotes), else "". A hint that
// cannot be made is left out.
Owned Fill::hint(PyObject* exc, PyObject* expr) {
    if (env_ != nullptr && (PyErr_GivenExceptionMatches(exc, PyExc_NameError) ||
                            PyErr_GivenExceptionMatches(exc, PyExc_SyntaxError))) {
        try {
            Owned explain(PyImport_ImportModule("murvel._explain"));
            Owned text = call_method(explain, Owned(PyUnicode_FromString("hint")), exc, expr, env_);
            if (PyUnicode_Check(text.get())) return text;
        } catch (const PyError&) {
            drop_unless_it_ends_the_call();
        }
    }
    return Owned(PyUnicode_FromString(""));
}

bool Fill::wants_progress() { return enabled_for(info_level); }

void Fill::progress(PyObject* message) {
    Owned args(Py_BuildValue("(sO)", "%s", message));
    emit("info", args);
}

}  // namespace murvel::placeholder
