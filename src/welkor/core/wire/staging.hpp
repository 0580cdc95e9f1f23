// Files written whole or not at all. The content goes to a fresh file beside the target, created
// with O_EXCL under a short random name (so a long target name still fits, and nothing planted
// at either name is followed or truncated), with mode 0666 as the umask leaves it; once written
// it is flushed to disk and renamed over the target. Until then the target is untouched, and a
// staging file that is not committed is removed.
//
// A file that is replaced keeps its permission bits: rewriting a private model must not make it
// readable to others.
#pragma once

#include "welkor/core/wire/fd.hpp"
#include "welkor/core/binding/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace welkor::core {

// `path` (a str, surrogates as os.fsdecode makes them) in the file system's encoding.
inline std::string fs_bytes(py::handle path) {
    py::object b = steal_or_throw(PyUnicode_EncodeFSDefault(path.ptr()));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// OSError (or the subclass errno calls for) for `err`, naming `path`.
[[noreturn]] inline void raise_os_error(int err, py::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// The folder part of a path ("." for a bare name).
inline std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A fresh staging file in `dir` under a short random name (".wk-<12 hex>.part"), its path put in
// `path`: O_EXCL and O_NOFOLLOW, mode 0666 as the umask leaves it. No descriptor (errno says why)
// when it cannot be made. Needs no Python: the engine's dump writer uses it from its own thread.
inline Fd open_staging_file(const std::string& dir, std::string& path) {
    static thread_local std::mt19937_64 rng([] {
        std::random_device seed;
        return (std::uint64_t(seed()) << 32) ^ seed();
    }());
    for (int attempt = 0;; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".wk-%012llx.part",
                      static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
        path = dir + "/" + name;
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.get() >= 0 || errno != EEXIST || attempt >= 100) return fd;
    }
}

class StagedFile {
  public:
    // Opens a staging file for `target` (a str path) in the target's directory.
    explicit StagedFile(py::handle target) : target_(py::reinterpret_borrow<py::object>(target)) {
        target_bytes_ = fs_bytes(target);
        dir_ = folder_of(target_bytes_);
        fd_ = open_staging_file(dir_, staging_bytes_);
        if (fd_.get() < 0) raise_os_error(errno, target);
        staging_ = steal_or_throw(
            PyUnicode_DecodeFSDefaultAndSize(staging_bytes_.data(), static_cast<Py_ssize_t>(staging_bytes_.size())));
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        fd_.reset();
        if (!committed_) ::unlink(staging_bytes_.c_str());
    }

    int fd() const { return fd_.get(); }
    // The staging file's path, a str: for writers that open the file by name.
    const py::object& path() const { return staging_; }

    // Writes all of `data` at the file's position, without the GIL.
    void write(const char* data, std::size_t n) {
        int err = 0;
        {
            py::gil_scoped_release nogil;
            while (n > 0) {
                ssize_t w = ::write(fd_.get(), data, n);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                data += w;
                n -= static_cast<std::size_t>(w);
            }
        }
        if (err) raise_os_error(err, target_);
    }

    // Flushes what was written (by this object, or by a library through path()) and puts the
    // file in the target's place.
    void commit() {
        int err = 0;
        {
            py::gil_scoped_release nogil;
            fd_.reset();
            // Opened again by name: a writer may have put a new file at the staging name.
            int f = ::open(staging_bytes_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            struct stat old;
            if (f < 0) {
                err = errno;
            } else {
                if (::lstat(target_bytes_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
                    ::fchmod(f, old.st_mode & 07777);  // best effort: the content matters more
                if (::fsync(f) != 0 && errno != EINVAL) err = errno;
                ::close(f);
            }
            if (!err && ::rename(staging_bytes_.c_str(), target_bytes_.c_str()) != 0) err = errno;
            if (!err) {
                committed_ = true;
                int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (d >= 0) {
                    ::fsync(d);  // the rename itself; some file systems cannot, which is no error
                    ::close(d);
                }
            }
        }
        if (err) raise_os_error(err, target_);
    }

  private:
    py::object target_, staging_;
    std::string target_bytes_, staging_bytes_, dir_;
    Fd fd_;
    bool committed_ = false;
};

}  // namespace welkor::core
