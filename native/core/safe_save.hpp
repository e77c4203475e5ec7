// Saving over the caller's file without ever leaving it half written.
//
// The workbook and document libraries write straight into the path that
// their `save` is given: the file there is emptied first, so a save that
// fails half way (a full disk, a part that cannot be written, Ctrl-C) would
// leave neither the old file nor a whole new one. Around the save:
//
//   - the path is read once: str and bytes as they are, anything else
//     through os.fspath, called once (what it raises propagates); the save
//     is given that same path, so both speak of one file;
//   - an existing regular file there is first copied aside. The copy goes
//     into a hidden file with a short name of its own in the same folder
//     (so that a long file name still leaves room for it), with the file's
//     permission bits, owner and times; where that file can be made but not
//     filled (a full disk, a size limit), the file itself is moved aside
//     into it instead; where no file can be made in the folder (one the
//     process may not write), the copy goes into the temporary folder, or,
//     failing that, into memory;
//   - if the save fails, the old content comes back: the copy beside the
//     file is moved over the path (one atomic rename), or, when the file has
//     other hard links or the copy is elsewhere, written back into the same
//     file, which keeps its owner, mode and links. When there was no file
//     before, what the failed save created there is removed;
//   - once the save succeeds the copy is dropped. Should the save have put a
//     new file at the path rather than written into the old one, the new
//     file gets the old one's owner, group and permission bits, where the
//     process may give them.
//
// This works below the interpreter (plain system calls, the interpreter lock
// released while the file is copied), so apart from os.fspath it runs no
// code that a caller could see or replace. A path that names something other
// than a regular file, or a file that cannot be read, is left to the library
// as it is.
//
// Replacing a file by another (`give_owner_and_mode`, called on the new file
// before it is moved over the old one's name): the new file gets the old
// one's owner, group and permission bits. The name then holds the new file;
// other hard links of the old file keep its old content.
#pragma once

#include "ref.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace murvel {

namespace file_system {

// The bytes of a path as the file system sees it (str through the file
// system encoding). Returns false, with no error set, when it has none.
inline bool encoded(PyObject* path, std::string& out) noexcept {
    Owned bytes;
    if (PyUnicode_Check(path)) {
        bytes = Owned::maybe(PyUnicode_EncodeFSDefault(path));
    } else if (PyBytes_Check(path)) {
        bytes = Owned::borrowing(path);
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

// Write all of `size` bytes.
inline bool write_all(int fd, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copy the whole content of `in` to `out`, or into `memory` when `out` < 0.
inline bool copy_content(int in, int out, std::string* memory) noexcept {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (out >= 0) {
            if (!write_all(out, buffer, static_cast<std::size_t>(n))) return false;
        } else {
            try {
                memory->append(buffer, static_cast<std::size_t>(n));
            } catch (...) {  // no memory for it
                return false;
            }
        }
    }
}

// Give the file open as `fd` the owner, group and permission bits in `st`,
// as far as the process may: an owner it may not give is left as it is.
inline bool take_owner_and_mode(int fd, const struct stat& st) noexcept {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // not permitted: keep the group at least, if the process is in it
        if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) { /* kept as made */ }
    }
    return ::fchmod(fd, st.st_mode & 07777) == 0;
}

// The folder part of a path ("dir/" with its slash, or "" for a bare name).
inline std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A new, empty, private file named from `pattern` (which ends in XXXXXX);
// returns its descriptor (or -1) and sets `name`.
inline int make_file(std::string pattern, std::string& name) noexcept {
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) name = std::move(pattern);
    return fd;
}

// The temporary folder, as the system names it, without running Python.
inline std::string temporary_folder() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir != nullptr && *dir != '\0' ? dir : P_tmpdir;
    if (folder.back() != '/') folder += '/';
    return folder;
}

// The descriptors of this process that are open for writing on the file
// with `st`'s device and inode number.
inline std::vector<int> writers_of(const struct stat& file) noexcept {
    std::vector<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    const int own = ::dirfd(dir);
    try {
        while (const struct dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd == own) continue;
            struct stat st {};
            if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (st.st_dev != file.st_dev || st.st_ino != file.st_ino) continue;
            const int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
            if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) found.push_back(static_cast<int>(fd));
        }
    } catch (...) {  // no memory for the list
    }
    ::closedir(dir);
    return found;
}

}  // namespace file_system

class SafeSave {
public:
    // Throws only what os.fspath raises for a path of the caller's own.
    explicit SafeSave(PyObject* path) {
        if (PyUnicode_Check(path) || PyBytes_Check(path)) {
            path_ = Owned::borrowing(path);
        } else {
            path_ = Owned(PyOS_FSPath(path));
        }
        if (!file_system::encoded(path_, target_)) return;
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
        Py_BEGIN_ALLOW_THREADS
        keep_aside();
        writers_before_ = file_system::writers_of(old_);
        Py_END_ALLOW_THREADS
        active_ = kept_ != Kept::nothing;
    }

    SafeSave(const SafeSave&) = delete;
    SafeSave& operator=(const SafeSave&) = delete;
    ~SafeSave() {
        if (!backup_.empty()) ::unlink(backup_.c_str());
    }

    // The path to give the save: the caller's str or bytes, or what
    // os.fspath answered for any other path.
    PyObject* path() const noexcept { return path_.get(); }

    // The save succeeded.
    void done() noexcept {
        if (!active_) return;
        active_ = false;
        memory_.clear();
        memory_.shrink_to_fit();
        if (!existed_) return;
        struct stat st {};
        if (::stat(target_.c_str(), &st) != 0) {
            // the save wrote nothing there after all: a file moved aside comes back
            if (kept_ == Kept::moved && ::rename(backup_.c_str(), target_.c_str()) == 0) backup_.clear();
            return;
        }
        if (st.st_dev == old_.st_dev && st.st_ino == old_.st_ino) return;  // written in place
        // A new file at the path: it takes the old one's owner and mode.
        const int fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return;
        file_system::take_owner_and_mode(fd, old_);
        ::close(fd);
    }

    // The save failed: put the old content back, or take away the new file.
    void undo() noexcept {
        if (!active_) return;
        active_ = false;
        if (!existed_) {
            struct stat st {};
            if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(target_.c_str());
            return;
        }
        silence_failed_save();
        switch (kept_) {
        case Kept::beside:
            // Other hard links see the old content again only if it goes
            // back into the same file; the atomic rename is the fallback.
            if (old_.st_nlink > 1 && still_the_old_file() && write_back_from_file()) break;
            if (::rename(backup_.c_str(), target_.c_str()) == 0) backup_.clear();
            // should even the rename fail, the copy stays: it is the only
            // whole copy of the caller's file left
            else note("the file that was at %s is kept at %s", target_, backup_);
            return;
        case Kept::elsewhere:
            if (write_back_from_file()) break;
            note("the file that was at %s is kept at %s", target_, backup_);
            backup_.clear();  // not deleted: the only whole copy
            return;
        case Kept::memory:
            if (!write_back(-1)) note("the file that was at %s could not be put back%s", target_, std::string());
            break;
        case Kept::moved:
            if (::rename(backup_.c_str(), target_.c_str()) == 0) backup_.clear();
            return;
        case Kept::nothing:
            return;
        }
        memory_.clear();
    }

private:
    enum class Kept { nothing, beside, elsewhere, memory, moved };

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

    // Runs without the interpreter lock: no Python here.
    void keep_aside() noexcept {
        try {
            std::string reserved;  // a hidden file beside the target, made but not filled
            const int beside = file_system::make_file(file_system::folder_of(target_) + ".murvel-keep-XXXXXX", reserved);
            if (beside >= 0) {
                const bool copied = copy_to(beside, true);
                if (::close(beside) == 0 && copied) {
                    backup_ = std::move(reserved);
                    kept_ = Kept::beside;
                    return;
                }
            }
            // No room for a copy beside it (a full disk, a size limit): move the
            // file itself aside, over the hidden file made for the copy; it
            // comes back with one rename, which needs no room.
            if (!reserved.empty()) {
                if (::rename(target_.c_str(), reserved.c_str()) == 0) {
                    backup_ = std::move(reserved);
                    kept_ = Kept::moved;
                    return;
                }
                ::unlink(reserved.c_str());
            }
            // Nothing can be made in the folder: the copy goes elsewhere.
            std::string elsewhere;
            const int out = file_system::make_file(file_system::temporary_folder() + "murvel-keep-XXXXXX", elsewhere);
            if (out >= 0) {
                const bool copied = copy_to(out, false);
                if (::close(out) == 0 && copied) {
                    backup_ = std::move(elsewhere);
                    kept_ = Kept::elsewhere;
                    return;
                }
                ::unlink(elsewhere.c_str());
            }
            if (copy_to(-1, false)) {
                kept_ = Kept::memory;
                return;
            }
            memory_.clear();
            memory_.shrink_to_fit();
        } catch (...) {  // std::string ran out of memory: no guard
            kept_ = Kept::nothing;
        }
    }

    // Copy the target's content to `out` (or into memory when `out` < 0);
    // a copy that will be moved into the target's place gets its metadata.
    bool copy_to(int out, bool with_metadata) noexcept {
        const int in = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        bool ok = file_system::copy_content(in, out, &memory_);
        ::close(in);
        if (ok && out >= 0 && with_metadata) {
            ok = file_system::take_owner_and_mode(out, old_);
            const struct timespec times[2] = {old_.st_atim, old_.st_mtim};
            if (ok) ok = ::futimens(out, times) == 0;
        }
        if (ok && out >= 0) ok = ::fsync(out) == 0;
        return ok;
    }

    bool still_the_old_file() const noexcept {
        struct stat st {};
        return ::stat(target_.c_str(), &st) == 0 && st.st_dev == old_.st_dev && st.st_ino == old_.st_ino;
    }

    bool write_back_from_file() noexcept {
        const int in = ::open(backup_.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return false;
        const bool ok = write_back(in);
        ::close(in);
        if (ok) {
            ::unlink(backup_.c_str());
            backup_.clear();
        }
        return ok;
    }

    // Write the old content back into the file at the target (the same file,
    // when the save left it there): from `in`, or from memory when `in` < 0.
    bool write_back(int in) noexcept {
        const int out = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, old_.st_mode & 07777);
        if (out < 0) return false;
        bool ok = in >= 0 ? file_system::copy_content(in, out, nullptr)
                          : file_system::write_all(out, memory_.data(), memory_.size());
        const struct timespec times[2] = {old_.st_atim, old_.st_mtim};
        if (ok && ::futimens(out, times) != 0) { /* the times are a courtesy */ }
        if (ok) ok = ::fsync(out) == 0;
        if (::close(out) != 0) ok = false;
        return ok;
    }

    // The failed save may still hold the file open (its writer is kept alive
    // by the exception's traceback) and write into it when it is finally
    // closed, over the content put back. Its descriptors -- those open for
    // writing on the file now at the target that were not open before the
    // save -- are pointed at an anonymous file in memory, at the same
    // offset: the number stays taken until the library closes it, and what
    // it still writes goes nowhere.
    void silence_failed_save() noexcept {
        struct stat now {};
        if (::stat(target_.c_str(), &now) != 0) return;
        for (const int fd : file_system::writers_of(now)) {
            bool before = false;
            for (const int old : writers_before_) before = before || old == fd;
            if (before) continue;
            const off_t offset = ::lseek(fd, 0, SEEK_CUR);
            int sink = ::memfd_create("discarded save", MFD_CLOEXEC);
            if (sink < 0) sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (sink < 0) continue;
            if (offset > 0 && ::lseek(sink, offset, SEEK_SET) < 0) { /* /dev/null: no offset to keep */ }
            ::dup3(sink, fd, O_CLOEXEC);
            ::close(sink);
        }
    }

    // Add a note to the exception that is propagating: where the caller's
    // old file is, when it could not be put back.
    static void note(const char* format, const std::string& a, const std::string& b) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
        PyObject* exc;
#if PY_VERSION_HEX >= 0x030C0000
        exc = PyErr_GetRaisedException();
#else
        PyObject *type, *tb;
        PyErr_Fetch(&type, &exc, &tb);
        PyErr_NormalizeException(&type, &exc, &tb);
#endif
        if (exc != nullptr) {
            PyObject* text = PyUnicode_FromFormat(format, a.c_str(), b.c_str());
            PyObject* r = text != nullptr ? PyObject_CallMethod(exc, "add_note", "O", text) : nullptr;
            if (r == nullptr) PyErr_Clear();
            Py_XDECREF(r);
            Py_XDECREF(text);
        }
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc);
#else
        PyErr_Restore(type, exc, tb);
#endif
#else
        (void)format, (void)a, (void)b;
#endif
    }

    Owned path_;
    std::string target_;
    std::string backup_;
    std::string memory_;
    std::vector<int> writers_before_;
    struct stat old_ {};
    Kept kept_ = Kept::nothing;
    bool existed_ = false;
    bool active_ = false;
};

// Call `save` (which writes the file at `path`) so that a failure leaves the
// path as it was. `save` is given the path to write (see SafeSave::path) if
// it takes one. The save's exception propagates unchanged.
template <class F>
void save_in_place(PyObject* path, F&& save) {
    SafeSave guard(path);
    try {
        if constexpr (std::is_invocable_v<F&, PyObject*>) {
            save(guard.path());
        } else {
            save();
        }
    } catch (...) {
        detail::translate_cpp_exception();
        guard.undo();
        raise_current();
    }
    guard.done();
}

// Before a new file `fresh` is moved over the file `existing` (paths as str
// or bytes): give it the existing file's owner, group and permission bits,
// as far as the process may. Returns false, with nothing changed, when
// either path cannot be read or `existing` is no regular file.
inline bool give_owner_and_mode(PyObject* existing, PyObject* fresh) noexcept {
    std::string from, to;
    if (!file_system::encoded(existing, from) || !file_system::encoded(fresh, to)) return false;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    file_system::take_owner_and_mode(fd, st);
    ::close(fd);
    return true;
}

}  // namespace murvel
