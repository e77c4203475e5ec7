// The log of failed placeholders: each failure goes to the standard logging
// module, through the logger of the filler's module ("murvel.gridfill", ...),
// with its expression, its place and the exception that failed it (with a
// hint for a NameError or a SyntaxError, see murvel._explain.hint). The
// package's logger has a NullHandler, so nothing shows unless the
// application configures logging. The fills' return values are untouched.
//
// A fill opens a `Fill` scope for its call; its walk opens `At` scopes as it
// goes (a sheet, a cell, a table, a paragraph). Nothing is formatted unless a
// failure is logged: a scope costs two pointer writes.
#pragma once

#include <utility>

#include "ref.hpp"

namespace murvel::placeholder {

// One segment of the place of the fill ("Sheet1!B4", "table 2", "row 3").
class Segment {
public:
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

protected:
    using Describe = Owned (*)(const Segment*);
    explicit Segment(Describe describe) noexcept;
    ~Segment();

private:
    friend class Fill;
    Describe describe_;
    Segment* outer_;
};

// The scope of one fill call: where its failures are logged. Fills nest (a
// value's code may run another fill): each call's place starts at its own scope.
class Fill : public Segment {
public:
    // `logger_name`: the module's logger, "murvel.plainfill" and so on.
    // `env` (borrowed, alive as long as the fill): the environment the
    // placeholders are evaluated in, for the hints of a failure's reason.
    explicit Fill(const char* logger_name, PyObject* env = nullptr) noexcept;
    ~Fill();

    // The innermost fill of this thread, or nullptr.
    static Fill* current() noexcept;

    // Called with the failure's exception set (inside a placeholder's guard):
    // keep it for the report that follows, and clear it.
    void keep_failure() noexcept;

    // Log the failure of `expr` (the exception kept last, if any) at the
    // current place. Logging never fails the fill: an error of the logging
    // call itself is dropped, but for an interrupt or an exit request, which
    // propagates.
    void log(PyObject* expr);

    // Progress of a long fill, at INFO level: is anyone listening, and the
    // message (made by the caller only when someone is).
    bool wants_progress();
    void progress(PyObject* message);

private:
    static Owned no_place(const Segment*) { return Owned(PyUnicode_FromString("")); }
    Owned place() const;
    PyObject* logger();  // borrowed
    bool enabled_for(int level);
    void emit(const char* method, PyObject* args);

    const char* logger_name_;
    PyObject* logger_ = nullptr;
    Owned hint(PyObject* exc, PyObject* expr);
    PyObject* env_;             // borrowed
    PyObject* kept_ = nullptr;  // the last failure's exception
    Fill* outer_fill_;
};

// A place segment that lives as long as the scope it is declared in:
//     placeholder::At here([&] { return Owned(PyUnicode_FromFormat("row %zd", i + 1)); });
template <class F>
class At : public Segment {
public:
    explicit At(F describe) noexcept : Segment(&call), describe_(std::move(describe)) {}

private:
    static Owned call(const Segment* self) { return static_cast<const At*>(self)->describe_(); }
    F describe_;
};

}  // namespace murvel::placeholder
