// Files written whole or not at all. The content goes to a fresh file beside the target, created
// with O_EXCL under a short random name (so a long target name still fits, and nothing planted
// at either name is followed or truncated); once written it is flushed and renamed over the
// target. Until then the target is untouched, and a staging file that is not committed is removed.
//
// Permissions: the staging file has the target's permission bits from the start (its owner may
// also read and write it while it is written), and 0600 when there is no target yet: a copy of a
// private model is never readable to others, not even for a moment or after a kill. At the
// rename the file takes the target's bits, or, for a new file, 0666 less the umask.
//
// Left-overs: a writer holds a lock (flock) on its staging file for the file's life, up to and
// through the rename. Each writer first removes the staging files in its folder whose lock
// nobody holds: those a killed writer left.
#pragma once

#include "welkor/core/wire/fd.hpp"
#include "welkor/core/binding/names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace welkor::core {

// A path (str, bytes or os.PathLike) in the file system's encoding; one holding a NUL is
// refused with Python's own ValueError.
inline std::string fs_bytes(py::handle path) {
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw py::error_already_set();
    py::object b = py::reinterpret_steal<py::object>(raw);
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

namespace staging_detail {

constexpr std::size_t kNameSize = 21;  // ".wk-" + 12 hex digits + ".part"

inline bool is_staging_name(const char* name) {
    if (std::strlen(name) != kNameSize || std::memcmp(name, ".wk-", 4) != 0) return false;
    for (int i = 4; i < 16; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return std::memcmp(name + 16, ".part", 5) == 0;
}

// The process umask, read where reading it changes nothing (umask() sets it, and another
// thread may create a file meanwhile). Unknown: 077, so a new file stays private.
inline mode_t process_umask() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 077;
    char line[256];
    unsigned mask = 077;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(f);
    return static_cast<mode_t>(mask & 0777);
}

// What the target's mode is (lstat: a link there is replaced, not followed); false when there
// is no regular file to take it from.
inline bool target_mode(const std::string& target, mode_t& mode) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    mode = st.st_mode & 07777;
    return true;
}

inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in the folder `dir` still is the file open at `fd`.
inline bool still_named(int dir, const char* name, int fd) {
    struct stat held, now;
    return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, now);
}

}  // namespace staging_detail

// Removes the staging files in `dir` that a killed writer left: regular files of the staging
// name whose lock nobody holds. One in use is locked by its writer and stays; each is unlinked
// only while this call holds its lock and the name still leads to the file locked.
inline void remove_stale_staging_files(const std::string& dir) {
    namespace d = staging_detail;
    DIR* folder = ::opendir(dir.c_str());
    if (!folder) return;
    int dfd = ::dirfd(folder);
    while (struct dirent* e = ::readdir(folder)) {
        if (!d::is_staging_name(e->d_name) || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Any access mode takes the lock; O_NONBLOCK: a fifo put there meanwhile does not wait.
        const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        Fd f(::openat(dfd, e->d_name, O_RDONLY | flags));
        if (f.get() < 0 && errno == EACCES) f = Fd(::openat(dfd, e->d_name, O_WRONLY | flags));
        if (f.get() < 0 || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use (or no locks here: left alone)
        if (d::still_named(dfd, e->d_name, f.get())) ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(folder);
}

// A fresh staging file beside `target` under a short random name (".wk-<12 hex>.part"), its
// path put in `path`: O_EXCL and O_NOFOLLOW, the target's permission bits (0600 without a
// target), locked for as long as the descriptor stays open. Stale staging files in the folder go
// first. No descriptor (errno says why) when it cannot be made. Needs no Python: the engine's
// dump writer uses it from its own thread.
inline Fd open_staging_file(const std::string& target, std::string& path) {
    namespace d = staging_detail;
    static thread_local std::mt19937_64 rng([] {
        std::random_device seed;
        return (std::uint64_t(seed()) << 32) ^ seed();
    }());
    const std::string dir = folder_of(target);
    remove_stale_staging_files(dir);
    mode_t mode = 0600;
    if (d::target_mode(target, mode)) mode = (mode & 0777) | 0600;  // the owner writes it, and may reopen it
    for (int attempt = 0;; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".wk-%012llx.part",
                      static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
        path = dir + "/" + name;
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (fd.get() < 0) {
            if (errno != EEXIST || attempt >= 100) return fd;
            continue;
        }
        (void)::fchmod(fd.get(), mode);  // the bits the umask took
        // A writer cleaning up may have taken the new file before its lock was ours: it removes
        // that one, and another name is tried. Where there are no locks, the file goes unlocked.
        bool taken = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ? errno == EWOULDBLOCK
                                                                : !d::still_named(AT_FDCWD, path.c_str(), fd.get());
        if (!taken) return fd;
        if (attempt >= 100) {
            errno = EAGAIN;
            return Fd();
        }
    }
}

// Puts the staging file at `path`, open (and locked) at `fd`, in the place of `target`: it takes
// the target's permission bits (a new file: 0666 less the umask), its content is flushed (with
// `sync`, to disk, and the rename too), and it is renamed over the target while still locked.
// 0, or the errno of what failed. The caller closes `fd` afterwards.
inline int commit_staging_file(int fd, const std::string& path, const std::string& target, bool sync) {
    namespace d = staging_detail;
    mode_t mode;
    if (!d::target_mode(target, mode)) mode = 0666 & ~d::process_umask();
    (void)::fchmod(fd, mode);  // best effort: the content matters more
    if (sync) {
        if (::fsync(fd) != 0 && errno != EINVAL) return errno;
    } else {
        // A write error some file systems report only at close, taken from a second descriptor:
        // the lock stays with the first.
        int extra = ::dup(fd);
        if (extra < 0 || ::close(extra) != 0) return errno;
    }
    if (::rename(path.c_str(), target.c_str()) != 0) return errno;
    if (sync) {
        int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);  // the rename itself; some file systems cannot, which is no error
            ::close(dir);
        }
    }
    return 0;
}

// A file written whole for Python callers: staged beside the target and committed by commit().
// Where the folder refuses a staging file but the target may be written, the target itself is
// rewritten in place, as a plain save would (its old content goes when the writing starts).
class StagedFile {
  public:
    // Opens a staging file for `target` (a str path) in the target's directory.
    explicit StagedFile(py::handle target) : target_(py::reinterpret_borrow<py::object>(target)) {
        target_bytes_ = fs_bytes(target);
        int err = 0;
        {
            py::gil_scoped_release nogil;  // the folder is read for stale staging files
            fd_ = open_staging_file(target_bytes_, staging_bytes_);
            if (fd_.get() < 0) err = errno;
        }
        if (err) refused(err);
        staging_ = decoded(staging_bytes_);
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() {
        if (!committed_ && !in_place_) ::unlink(staging_bytes_.c_str());  // while the lock is still ours
        fd_.reset();
    }

    // The descriptor to write the content through, from the start of the file.
    int fd() {
        start_writing();
        return fd_.get();
    }
    // Where the content goes, a str: for writers that open the file by name (and empty it).
    const py::object& path() const { return staging_; }

    // Writes all of `data` at the file's position, without the GIL.
    void write(const char* data, std::size_t n) {
        start_writing();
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
            if (in_place_) {
                if (::fsync(fd_.get()) != 0 && errno != EINVAL) err = errno;
            } else {
                err = follow_renamed();
                if (!err) err = commit_staging_file(fd_.get(), staging_bytes_, target_bytes_, true);
            }
            if (!err) {
                committed_ = true;
                fd_.reset();
            }
        }
        if (err) raise_os_error(err, target_);
    }

  private:
    py::object target_, staging_;
    std::string target_bytes_, staging_bytes_;
    Fd fd_;
    bool committed_ = false, in_place_ = false, started_ = false;

    static py::object decoded(const std::string& bytes) {
        return steal_or_throw(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    }

    // The staging file could not be made (errno `err`). A folder that refuses it (no write
    // permission, a read-only mount) leaves the target to be rewritten in place; the error that
    // remains names the folder where there is no target to fall back on.
    void refused(int err) {
        if (err != EACCES && err != EPERM && err != EROFS) raise_os_error(err, target_);
        // O_NONBLOCK: a fifo at the name fails at once rather than waiting for a reader
        int f = ::open(target_bytes_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (f < 0) {
            if (errno == ENOENT) raise_os_error(err, decoded(folder_of(target_bytes_)));
            raise_os_error(errno, target_);
        }
        fd_ = Fd(f);
        ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK);
        in_place_ = true;
        staging_bytes_ = target_bytes_;
    }

    // In place, the old content goes when the new one starts.
    void start_writing() {
        if (!in_place_ || started_) return;
        started_ = true;
        if (::ftruncate(fd_.get(), 0) != 0) raise_os_error(errno, target_);
    }

    // A library writing through path() may have put a new file at the staging name: that file
    // is the one committed, and it is locked too.
    int follow_renamed() {
        struct stat held, now;
        if (::lstat(staging_bytes_.c_str(), &now) != 0) return errno;
        if (::fstat(fd_.get(), &held) == 0 && staging_detail::same_file(held, now)) return 0;
        Fd f(::open(staging_bytes_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (f.get() < 0) return errno;
        ::flock(f.get(), LOCK_EX | LOCK_NB);
        fd_ = std::move(f);
        return 0;
    }
};

}  // namespace welkor::core
