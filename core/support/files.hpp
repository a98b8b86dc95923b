// Files written all or nothing. A replacement is a new file beside its target that takes the
// target's place only once whole (and, where asked, on disk). A layout file is proven whole before
// anyone uses, moves or reports it: KLayout's writer returns normally after its last writes failed
// (a full disk, a file-size limit) and leaves a short file.
#pragma once

#include "support/objects.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {

// `OSError(errno, strerror, filename)`, as the interpreter raises it for a failed call; a path
// object is named by its text.
[[noreturn]] inline void raise_os_error(int error, py::handle filename) {
    py::object name = steal(PyOS_FSPath(filename.ptr()));
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

// Every byte of `data` to `fd`; 0 or the errno of the failing write.
inline int write_all(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t put = write(fd, data + done, size - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

namespace detail {

// `temp` renamed to `target`; 0 or an errno. Unflushed, it is swapped with an earlier regular file
// instead, which then goes: ext4 writes a file renamed over another to disk at once (1-2 ms
// here), which a build of many cells cannot pay, and which a flushed file has already paid.
inline int put_in_place(const std::string& temp, const std::string& target, bool flushed) {
    struct stat earlier;
    if (!flushed && lstat(target.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode) &&
        renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        unlink(temp.c_str());
        return 0;
    }
    return rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

// "dir/" of "dir/name" ("" for a bare name), and "name".
inline std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
inline std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// ".gds" of "dir/a.b.gds"; "" when the name has no dot past its first character.
inline std::string extension_of(const std::string& path) {
    std::string name = name_of(path);
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

}  // namespace detail

// ---- proving a layout file whole --------------------------------------------------------------------

namespace detail {

// A file read through its descriptor a block at a time, for walks that hop from record to record.
// The block is small enough to come from the heap: a fresh megabyte costs each proof its page faults.
class BlockReader {
public:
    BlockReader(int fd, off_t size) : fd_(fd), size_(size) {}

    // The `n` bytes at `at` (n at most a block), or nullptr when the file ends first or a read
    // fails (`error()`).
    const unsigned char* at(off_t at, std::size_t n) {
        if (at < 0 || at + static_cast<off_t>(n) > size_) return nullptr;
        if (at < start_ || at + static_cast<off_t>(n) > start_ + static_cast<off_t>(held_)) {
            std::size_t want = static_cast<std::size_t>(std::min<off_t>(size_ - at, block));
            if (buffer_.size() < want) buffer_.resize(want);
            held_ = 0;
            start_ = at;
            while (held_ < want) {
                ssize_t got = pread(fd_, buffer_.data() + held_, want - held_, at + static_cast<off_t>(held_));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    error_ = got < 0 ? errno : 0;
                    held_ = 0;
                    return nullptr;
                }
                held_ += static_cast<std::size_t>(got);
            }
        }
        return buffer_.data() + (at - start_);
    }
    int error() const { return error_; }

private:
    static constexpr off_t block = 1 << 16;
    int fd_;
    off_t size_;
    off_t start_ = 0;
    std::size_t held_ = 0;
    int error_ = 0;
    std::vector<unsigned char> buffer_;
};

// What is wrong with a layout file: `reason` is empty for a whole one; `error` is the errno that
// reading it met, if any.
struct Flaw {
    std::string reason;
    int error = 0;
};

inline std::string at_byte(const char* text, long long at) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, text, at);
    return buffer;
}

// A GDS stream is whole when its records, walked from the start by their lengths, end with the
// end-of-library record exactly at the end of the file: a cut anywhere else leaves the last
// record short or missing.
inline Flaw gds_flaw(BlockReader& file, off_t size) {
    off_t at = 0;
    while (const unsigned char* head = file.at(at, 4)) {
        unsigned length = static_cast<unsigned>(head[0]) << 8 | head[1];
        if (length < 4 || length % 2 != 0) return {at_byte("a broken record at byte %lld", at)};
        if (head[2] == 0x04) {
            if (at + length == size) return {};
            return {at_byte("data after the end-of-library record at byte %lld", at)};
        }
        at += length;
    }
    if (file.error()) return {"unreadable", file.error()};
    return {at_byte("it ends at byte %lld, before its end-of-library record", size)};
}

// OASIS integers and reals, read up to the end of a span; `ok` falls at the first overrun.
struct OasisCursor {
    const unsigned char* p;
    const unsigned char* end;
    bool ok = true;

    // Writers pad with long runs of empty continuation bytes (KLayout's END record does).
    unsigned long long uint() {
        unsigned long long value = 0;
        for (int shift = 0;; shift += 7) {
            if (p == end) {
                ok = false;
                return 0;
            }
            unsigned char byte = *p++;
            if (shift < 64) value |= static_cast<unsigned long long>(byte & 0x7f) << shift;
            else if (byte & 0x7f) ok = false;
            if (!(byte & 0x80)) return value;
        }
    }
    void skip(unsigned long long n) {
        if (static_cast<unsigned long long>(end - p) < n) {
            ok = false;
            return;
        }
        p += n;
    }
    void real() {
        switch (uint()) {
            case 0: case 1: case 2: case 3: uint(); break;
            case 4: case 5: uint(); uint(); break;
            case 6: skip(4); break;
            case 7: skip(8); break;
            default: ok = false;
        }
    }
};

// An OASIS stream is whole when its last 256 bytes are exactly its END record: the record id,
// the table offsets (when START says they are here), the padding and the validation scheme.
inline Flaw oasis_flaw(BlockReader& file, off_t size) {
    constexpr off_t end_record = 256;
    const unsigned char* head = file.at(0, static_cast<std::size_t>(std::min<off_t>(size, 512)));
    if (!head) return {"unreadable", file.error()};
    OasisCursor start{head + 13, head + std::min<off_t>(size, 512)};
    bool started = start.uint() == 1;
    start.skip(start.uint());  // version
    start.real();              // unit
    bool tables_at_end = start.uint() == 1;
    if (!started || !start.ok) return {"no START record"};
    const unsigned char* tail = size >= 13 + end_record ? file.at(size - end_record, end_record) : nullptr;
    if (!tail && file.error()) return {"unreadable", file.error()};
    if (tail) {
        OasisCursor end{tail, tail + end_record};
        bool ended = end.uint() == 2;
        for (int i = 0; tables_at_end && i < 12; ++i) end.uint();
        end.skip(end.uint());  // padding
        unsigned long long scheme = end.uint();
        if (scheme == 1 || scheme == 2) end.skip(4);
        if (ended && scheme <= 2 && end.ok && end.p == end.end) return {};
    }
    return {at_byte("it ends at byte %lld without its END record", size)};
}

// Why the layout file open at `fd` is not whole, by its content: GDS or OASIS.
inline Flaw layout_flaw(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return {"unreadable", errno};
    BlockReader file(fd, info.st_size);
    if (info.st_size == 0) return {"it is empty"};
    static const unsigned char gds_header[] = {0x00, 0x06, 0x00, 0x02};
    static const char oasis_magic[] = "%SEMI-OASIS\r\n";
    const unsigned char* head = file.at(0, static_cast<std::size_t>(std::min<off_t>(info.st_size, 13)));
    if (!head) return {"unreadable", file.error()};
    if (info.st_size >= 4 && std::equal(gds_header, gds_header + 4, head)) return gds_flaw(file, info.st_size);
    if (info.st_size >= 13 && std::equal(oasis_magic, oasis_magic + 13, head)) return oasis_flaw(file, info.st_size);
    return {at_byte("it ends at byte %lld and starts as neither GDS nor OASIS", info.st_size)};
}

// A kind of file proven by its content: what errors call it, and what is wrong with one open at `fd`.
struct FileKind {
    const char* noun;
    Flaw (*flaw_of)(int fd);
};

inline constexpr FileKind layout_file{"layout file", layout_flaw};

// The cause of a short write, which the writer dropped: one more write at the end of the file
// meets the same full disk or size limit. 0 when it goes through.
inline int write_error_at_end(int fd) {
    static const char zeros[1 << 16] = {};
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return errno;
    // More than the slack of a file system block, which a full disk still accepts.
    for (;;) {
        ssize_t put = pwrite(fd, zeros, sizeof zeros, end);
        if (put < 0 && errno == EINTR) continue;
        return put < 0 ? errno : 0;
    }
}

// OSError naming `filename`, with the cause where one is known.
[[noreturn]] inline void raise_written_short(const Flaw& flaw, int cause, py::handle filename, const FileKind& kind) {
    int error = flaw.error ? flaw.error : cause;
    py::str reason(flaw.reason);
    py::str noun(kind.noun);
    py::object text = error ? py::str("{}: {} written short ({})")
                                  .format(py::module_::import("os").attr("strerror")(error), noun, reason)
                            : py::str("{} written short ({})").format(noun.attr("capitalize")(), reason);
    py::object exception = py::handle(PyExc_OSError)(error ? error : EIO, text, steal(PyOS_FSPath(filename.ptr())));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// What proving the layout file at `path` found: `opened` is the errno of a failed open or of the
// flush; `flaw` says why the file is not whole, and `cause` what stopped its writer, if known.
struct Proof {
    int opened = 0;
    Flaw flaw;
    int cause = 0;
};

// Opened by path: KLayout writes a file anew over an existing one, so a descriptor held from
// before would see the old file.
inline Proof prove(const std::string& path, bool flush, const FileKind& kind = layout_file) {
    Proof proof;
    py::gil_scoped_release unlocked;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        proof.opened = errno;
        return proof;
    }
    proof.flaw = kind.flaw_of(fd);
    if (!proof.flaw.reason.empty()) proof.cause = write_error_at_end(fd);
    else if (flush && fsync(fd) != 0) proof.opened = errno;
    close(fd);
    return proof;
}

inline void raise_unproven(const Proof& proof, py::handle filename, const FileKind& kind = layout_file) {
    if (proof.opened) raise_os_error(proof.opened, filename);
    if (!proof.flaw.reason.empty()) raise_written_short(proof.flaw, proof.cause, filename, kind);
}

}  // namespace detail

// Proves the layout file just written at `temp` whole, flushes it to disk when asked and renames
// it to `target`. Raises naming `target`; the caller removes `temp` on failure.
inline void commit_layout(const std::string& temp, const std::string& target, py::handle target_object,
                          bool flush, const detail::FileKind& kind = detail::layout_file) {
    detail::raise_unproven(detail::prove(temp, flush, kind), target_object, kind);
    if (int error = detail::put_in_place(temp, target, flush)) raise_os_error(error, target_object);
}

// Proves the layout file that a writer just made at `path` whole; a short one is removed, and
// raises naming it.
inline void check_layout_file(py::handle path) {
    std::string bytes = fs_bytes(path);
    detail::Proof proof = detail::prove(bytes, false);
    if (!proof.flaw.reason.empty()) unlink(bytes.c_str());
    detail::raise_unproven(proof, path);
}

// ---- a temporary file at a fixed name, one writer at a time ----------------------------------------------

namespace detail {

// The descriptors of the claims' locks (each plus one; 0 is a free entry), which a child made by
// fork would share: a lock would outlive a parent that dies mid-write, and keep its file looking
// busy. Claims beyond the table's size stay with such a child.
inline std::atomic<int> claim_fds[16];

inline void drop_claims_in_child() {
    for (auto& entry : claim_fds)
        if (int held = entry.exchange(0)) close(held - 1);
}

inline void remember_claim(int fd) {
    for (auto& entry : claim_fds) {
        int free = 0;
        if (entry.compare_exchange_strong(free, fd + 1)) return;
    }
}

inline void forget_claim(int fd) {
    for (auto& entry : claim_fds) {
        int held = fd + 1;
        if (entry.compare_exchange_strong(held, 0)) return;
    }
}

// Whether `fd` is open on the file at `path`; `size` gets that file's size.
inline bool same_file(int fd, const std::string& path, off_t* size = nullptr) {
    struct stat held, named;
    if (fstat(fd, &held) != 0 || lstat(path.c_str(), &named) != 0) return false;
    if (size) *size = held.st_size;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace detail

// The right to write the temporary file at a fixed name, held by one writer at a time through an
// exclusive lock; the lock goes with the process, so a temporary file found while no one holds the
// lock was left by a writer that died, and is cleared. `busy()` when a live writer holds the lock.
// A file KLayout writes is locked through "<name>.lock" beside it (`Lock::beside`): KLayout writes
// a file anew over an existing one, so a lock on the file itself would not last the write. A file
// we write ourselves through `fd()` holds the lock itself (`Lock::itself`), which spares a save of
// thousands of small files a lock file's creation and removal each. The files go when the object
// goes, the temporary file only unless committed. Errors name `target`, the file the caller asked for.
class ClaimedFile {
public:
    enum class Lock { beside, itself };

    // Without the GIL: `error()` is the errno of a failure.
    explicit ClaimedFile(const std::string& path, Lock lock = Lock::beside)
        : path_(path), lock_(lock == Lock::beside ? path + ".lock" : path) {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, detail::drop_claims_in_child); });
        // Bounded: each round takes the lock, finds it held, or finds that its file changed hands.
        for (int round = 0; round < 8 && fd_ < 0; ++round) {
            // Read access is all flock needs: a lock file left read-only still takes the lock.
            int access = holds_itself() ? O_RDWR : O_RDONLY;
            int fd = open(lock_.c_str(), access | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
            // A link at a temporary name is no writer's file: it goes, never what it names.
            if (fd < 0 && errno == ELOOP && holds_itself() && unlink(lock_.c_str()) == 0) continue;
            if (fd < 0) {
                lock_error_ = errno;
                return;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                int error = errno;
                close(fd);
                if (error != EWOULDBLOCK) lock_error_ = error;
                return;
            }
            // The last holder removes the file before it lets go: a lock on a removed file is no claim.
            off_t size = 0;
            if (!detail::same_file(fd, lock_, &size)) {
                close(fd);
                continue;
            }
            // A file that holds its own lock and holds data was left by a writer that died: it
            // goes, and the next round makes a new one. Emptying it in place would have ext4
            // write the next file out at its close.
            if (holds_itself() && size > 0) {
                if (unlink(path_.c_str()) != 0) lock_error_ = errno;
                close(fd);
                if (lock_error_) return;
                continue;
            }
            fd_ = fd;
        }
        if (fd_ < 0) return;
        detail::remember_claim(fd_);
        // What a writer that died left beside its lock.
        if (!holds_itself() && unlink(path_.c_str()) != 0 && errno != ENOENT) {
            path_error_ = errno;
            release();
        }
    }
    // Raises for a failure, naming `target`.
    ClaimedFile(const std::string& path, py::handle target) : ClaimedFile(path) {
        if (int failed = error()) raise_os_error(failed, target);
    }
    ~ClaimedFile() { release(); }
    ClaimedFile(const ClaimedFile&) = delete;
    ClaimedFile& operator=(const ClaimedFile&) = delete;

    bool busy() const { return fd_ < 0; }
    int error() const { return lock_error_ ? lock_error_ : path_error_; }
    const std::string& path() const { return path_; }
    // The temporary file, open for reading and writing, with `Lock::itself`.
    int fd() const { return fd_; }

    // The file is the target now: it stays.
    void committed() { committed_ = true; }

    // Proves what was written whole, flushes it and renames it to `target` (see commit_layout).
    void commit_layout_to(const std::string& target, py::handle target_object) {
        commit_layout(path_, target, target_object, true);
        committed_ = true;
    }

private:
    bool holds_itself() const { return lock_ == path_; }

    void release() {
        if (fd_ < 0) return;
        if (!committed_) unlink(path_.c_str());
        if (!holds_itself()) unlink(lock_.c_str());
        detail::forget_claim(fd_);
        close(std::exchange(fd_, -1));
    }

    std::string path_, lock_;
    int fd_ = -1;
    int lock_error_ = 0, path_error_ = 0;
    bool committed_ = false;
};

// ---- a temporary file beside its target ----------------------------------------------------------------

namespace detail {

// `name` cut to at most `limit` bytes, never inside a UTF-8 character: a writer that takes the
// name as text refuses half a character.
inline std::string cut_name(const std::string& name, std::size_t limit) {
    std::size_t end = std::min(limit, name.size());
    for (int back = 0; back < 3 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80; ++back)
        --end;
    return name.substr(0, end);
}

// Follows the links at the last part of `path`, as open() does, to the file a write reaches; 0 or
// an errno. Links among its directories need no following: a rename stays inside one directory.
inline int follow_links(std::string& path) {
    char link[PATH_MAX];
    for (int hops = 0; hops < 40; ++hops) {
        ssize_t size = readlink(path.c_str(), link, sizeof link);
        if (size < 0) return errno == EINVAL || errno == ENOENT ? 0 : errno;
        if (static_cast<std::size_t>(size) == sizeof link) return ENAMETOOLONG;
        std::string next(link, static_cast<std::size_t>(size));
        path = next.front() == '/' ? next : dir_of(path) + next;
    }
    return ELOOP;
}

// The errno of a writer's error about the file `temp` (KLayout puts "errno=N" in its text; EIO
// when it does not); 0 for any other error.
inline int write_error_about(const py::error_already_set& error, const std::string& temp) {
    if (!error.matches(PyExc_Exception)) return 0;
    PyObject* raw = PyObject_Str(error.value().ptr());
    if (!raw) {
        if (!recoverable_pending()) throw py::error_already_set();
        PyErr_Clear();
        return 0;
    }
    py::object text = steal(raw);
    py::str name = fs_text(name_of(temp));
    Py_ssize_t length = PyUnicode_GET_LENGTH(raw);
    if (PyUnicode_Find(raw, name.ptr(), 0, length, 1) < 0) return 0;
    py::str key("errno=");
    Py_ssize_t at = PyUnicode_Find(raw, key.ptr(), 0, length, 1);
    int code = 0;
    for (at = at < 0 ? length : at + 6; at < length && code < 10000; ++at) {
        Py_UCS4 digit = PyUnicode_READ_CHAR(raw, at);
        if (digit < '0' || digit > '9') break;
        code = code * 10 + static_cast<int>(digit - '0');
    }
    return code ? code : EIO;
}

}  // namespace detail

// The temporary file of a write to `target` (a file's real place: see follow_links), beside it at
// the first of a few fixed names that no live writer holds, ".<name>-<slot><suffix>", each claimed
// as a ClaimedFile. The names come again, so a writer that dies leaves at most one file (and its
// lock) per slot, which the slot's next writer clears, and a path made of the name costs nothing
// per write. With `Lock::beside` not created here: KLayout's writer first moves an existing file
// aside, which per file of a build costs more than the rest of this path. With `Lock::itself` it
// is created, open at `fd()` for our own writes. Removed when the object goes unless committed.
// `error()` is the errno of a failure.
class TempFile {
public:
    using Lock = ClaimedFile::Lock;

    TempFile(const std::string& target, const std::string& suffix, Lock lock = Lock::beside) {
        // Long names are cut: the temporary name must stay within the file system's limit.
        std::string head = detail::dir_of(target) + "." + detail::cut_name(detail::name_of(target), 120) + "-";
        for (int slot = 0; slot < slots; ++slot) {
            claim_.emplace(head + std::to_string(slot) + suffix, lock);
            if (claim_->error() || !claim_->busy()) return;
        }
    }

    // EBUSY when live writers hold every slot.
    int error() const { return claim_->error() ? claim_->error() : claim_->busy() ? EBUSY : 0; }
    const std::string& path() const { return claim_->path(); }
    int fd() const { return claim_->fd(); }

    // The file is the target now: it stays.
    void committed() { claim_->committed(); }

    // Flushes the file written at `fd()` to disk when asked and renames it to `target`, still
    // locked; 0 or an errno, after which the file is removed as usual.
    int replace(const std::string& target, bool flush) {
        if (flush && fsync(fd()) != 0) return errno;
        // A close reports what a network file system could not write; closing a copy of the
        // descriptor asks for that report and keeps the lock.
        int copy = dup(fd());
        if (copy < 0 || close(copy) != 0) return errno;
        // An earlier file swapped to this slot's name stays locked until it goes, so that no
        // other writer takes it for a temporary file; unlocked, it is renamed over instead.
        int earlier = flush ? -1 : locked(target);
        int error = detail::put_in_place(path(), target, flush || earlier < 0);
        if (earlier >= 0) close(earlier);
        if (!error) committed();
        return error;
    }

private:
    // A descriptor holding an exclusive lock on the file at `path`, or -1.
    static int locked(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) close(std::exchange(fd, -1));
        return fd;
    }

    static constexpr int slots = 8;
    std::optional<ClaimedFile> claim_;
};

// Runs `write()`, which writes the temporary file `temp` of `target`: a writer's error about
// `temp` is raised as the target's, which the caller asked for, with the writer's errno.
template <class Write>
void write_for_target(const std::string& temp, py::handle target, Write&& write) {
    try {
        write();
    } catch (const py::error_already_set& error) {
        if (int code = detail::write_error_about(error, temp)) raise_os_error(code, target);
        throw;
    }
}

// `target.write_bytes(data)` through a new file beside it (see TempFile) put in its place, so a
// reader meets the old file or the new one, never a torn one; with `flush` the data reaches the
// disk first, so a crash leaves one of the two as well. Raises naming `target`; the new file never
// outlives a failure.
inline void replace_file_bytes(py::handle target, py::handle data, bool flush) {
    if (!PyBytes_Check(data.ptr())) raise(PyExc_TypeError, "Expected bytes, got %s", type_name(data).c_str());
    std::string path = fs_bytes(target);
    int error;
    {
        const char* bytes = PyBytes_AS_STRING(data.ptr());
        auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
        py::gil_scoped_release unlocked;
        error = detail::follow_links(path);
        if (!error) {
            TempFile temp(path, ".tmp", TempFile::Lock::itself);
            error = temp.error();
            if (!error) error = write_all(temp.fd(), bytes, size);
            if (!error) error = temp.replace(path, flush);
        }
    }
    if (error) raise_os_error(error, target);
}

// A layout file written by `write(path)` in place of `target`: `write` gets the path of a new file
// beside the target (see TempFile), with the target's extension, from which the writer takes the
// format. The target is replaced only by a file proven whole (and with `flush`, on disk); a
// failure leaves it as it was, and no new file. Errors name the target, the writer's own included.
// Another `kind` of file is proven by its own content.
template <class Write>
void replace_layout_file(py::handle target, bool flush, Write&& write,
                         const detail::FileKind& kind = detail::layout_file) {
    std::string path = fs_bytes(target);
    // The format asked for, whatever the name a link leads to.
    std::string extension = detail::extension_of(path);
    if (int error = detail::follow_links(path)) raise_os_error(error, target);
    TempFile temp(path, extension);
    if (temp.error()) raise_os_error(temp.error(), target);
    write_for_target(temp.path(), target, [&] { write(fs_text(temp.path())); });
    commit_layout(temp.path(), path, target, flush, kind);
    temp.committed();
}

}  // namespace vantrel
