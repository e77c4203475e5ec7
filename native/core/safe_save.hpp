// Saving over the caller's file without ever leaving it half written.
//
// The workbook and document libraries write straight into the path that
// their `save` is given: the file there is emptied first, so a save that
// fails half way (a full disk, a part that cannot be written) would leave
// neither the old file nor a whole new one. The save is still called with
// the caller's path, exactly as given; around it:
//
//   - an existing regular file there is first copied aside, into a hidden
//     file in the same folder, with its permission bits, owner and times;
//     where no copy fits (a full disk), the file itself is moved aside
//     instead, and the one the save writes gets its permission bits;
//   - if the save fails, the old file is moved back over the path (one
//     atomic rename), or, when there was no file before, what the failed
//     save created there is removed;
//   - once the save succeeds the old file is deleted.
//
// This works below the interpreter (plain system calls, no Python code is
// run, the interpreter lock is released while the file is copied), so it
// calls nothing that a caller could see or replace. A path it cannot read
// without running the caller's code (anything but str, bytes or a pathlib
// path), a path that names something other than a regular file, or a
// folder where no copy can be made is left to the library as it is.
#pragma once

#include "ref.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murvel {

class SafeSave {
public:
    explicit SafeSave(PyObject* path) noexcept {
        SavedError none_pending;  // nothing here may disturb the error state
        if (!file_system_path(path, target_)) return;
        if (!resolve(target_)) return;
        struct stat st {};
        if (::stat(target_.c_str(), &st) != 0) {
            existed_ = false;
            active_ = errno == ENOENT;
            return;
        }
        if (!S_ISREG(st.st_mode)) return;  // a folder, a device, a pipe: hands off
        existed_ = true;
        old_ = st;
        bool copied = false;
        Py_BEGIN_ALLOW_THREADS
        copied = copy_aside(st);
        Py_END_ALLOW_THREADS
        // No room for a copy: move the file itself aside (over the copy begun).
        if (!copied && !backup_.empty()) moved_ = ::rename(target_.c_str(), backup_.c_str()) == 0;
        active_ = copied || moved_;
    }

    SafeSave(const SafeSave&) = delete;
    SafeSave& operator=(const SafeSave&) = delete;
    ~SafeSave() {
        if (!backup_.empty()) ::unlink(backup_.c_str());
    }

    // The save succeeded. A file that was moved aside rather than copied
    // hands its permission bits and owner to the new one (and comes back,
    // should the save have written nothing there after all).
    void done() noexcept {
        if (!active_ || !moved_) return;
        active_ = false;
        struct stat st {};
        if (::stat(target_.c_str(), &st) != 0) {
            if (::rename(backup_.c_str(), target_.c_str()) == 0) backup_.clear();
            return;
        }
        if (::chown(target_.c_str(), old_.st_uid, old_.st_gid) != 0) { /* kept as the save made it */ }
        if (::chmod(target_.c_str(), old_.st_mode & 07777) != 0) { /* likewise */ }
    }

    // The save failed: put the old file back, or take away the new one.
    void undo() noexcept {
        if (!active_) return;
        active_ = false;
        if (existed_) {
            // Should even the rename fail, the copy stays: it is the only
            // whole copy of the caller's file left.
            ::rename(backup_.c_str(), target_.c_str());
            backup_.clear();
            return;
        }
        struct stat st {};
        if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(target_.c_str());
    }

private:
    // The path as the file system sees it, without running any Python code
    // of the caller's: str and bytes (and their subclasses, read as the
    // built-in types), and paths of the standard library.
    static bool file_system_path(PyObject* path, std::string& out) {
        Owned bytes;
        if (PyUnicode_Check(path)) {
            bytes = Owned::maybe(PyUnicode_EncodeFSDefault(path));
        } else if (PyBytes_Check(path)) {
            bytes = Owned::borrowing(path);
        } else if (is_standard_path(path)) {
            Owned text = Owned::maybe(PyOS_FSPath(path));
            if (text && PyUnicode_Check(text.get())) bytes = Owned::maybe(PyUnicode_EncodeFSDefault(text));
        }
        if (!bytes) {
            PyErr_Clear();
            return false;
        }
        const char* data = PyBytes_AS_STRING(bytes.get());
        const Py_ssize_t size = PyBytes_GET_SIZE(bytes.get());
        if (size == 0 || std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) return false;
        out.assign(data, static_cast<std::size_t>(size));
        return true;
    }

    static bool is_standard_path(PyObject* path) {
        // pathlib only if it is already imported: nothing is loaded here
        PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "pathlib");  // borrowed
        if (module == nullptr) return false;
        Owned pure = Owned::maybe(PyObject_GetAttrString(module, "PurePath"));
        if (!pure || !PyType_Check(pure.get())) return false;
        return PyObject_TypeCheck(path, reinterpret_cast<PyTypeObject*>(pure.get()));
    }

    // The file the library will write: a symbolic link is followed, as the
    // library's open() follows it.
    static bool resolve(std::string& path) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path = real;
            std::free(real);
            return true;
        }
        if (errno != ENOENT) return false;
        // No file yet: resolve its folder, keep its name.
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return false;
        char* real = ::realpath(folder.c_str(), nullptr);
        if (real == nullptr) return false;
        std::string dir = real;
        std::free(real);
        path = (dir == "/" ? dir : dir + "/") + name;
        return true;
    }

    // Copy the file to a new hidden file beside it, with its metadata.
    bool copy_aside(const struct stat& st) {
        const auto slash = target_.rfind('/');
        std::string name = target_.substr(0, slash + 1) + "." + target_.substr(slash + 1) + ".XXXXXX.keep";
        int out = ::mkstemps(name.data(), 5);
        if (out < 0) return false;
        backup_ = name;
        int in = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = in >= 0;
        char buffer[1 << 16];
        while (ok) {
            ssize_t n = ::read(in, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                ok = errno == EINTR;
                continue;
            }
            for (ssize_t done = 0; ok && done < n;) {
                ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    ok = errno == EINTR;
                } else {
                    done += w;
                }
            }
        }
        if (in >= 0) ::close(in);
        if (ok) {
            if (::fchown(out, st.st_uid, st.st_gid) != 0) { /* kept as ours */ }
            ok = ::fchmod(out, st.st_mode & 07777) == 0;
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (ok) ok = ::futimens(out, times) == 0;
            if (ok) ok = ::fsync(out) == 0;
        }
        if (::close(out) != 0) ok = false;
        return ok;
    }

    std::string target_;
    std::string backup_;
    struct stat old_ {};
    bool existed_ = false;
    bool moved_ = false;
    bool active_ = false;
};

// Call `save` (which writes the file at `path`) so that a failure leaves the
// path as it was. The save's exception propagates unchanged.
template <class F>
void save_in_place(PyObject* path, F&& save) {
    SafeSave guard(path);
    try {
        save();
    } catch (...) {
        detail::translate_cpp_exception();
        guard.undo();
        raise_current();
    }
    guard.done();
}

}  // namespace murvel
