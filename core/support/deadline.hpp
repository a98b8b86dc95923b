// A deadline for a whole network exchange. Time-outs of an HTTP client bound each socket read,
// so a peer that trickles its reply, or never ends it, holds the caller for ever; this watch
// shuts the exchange's sockets down when the deadline passes, which fails the blocked read or
// write at once.
#pragma once

#include "support/define.hpp"
#include "support/objects.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vantrel {

// The watch runs on a native thread that touches no Python object, so it never needs the GIL.
class SocketWatchdog {
public:
    explicit SocketWatchdog(double seconds)
        : deadline_(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds))),
          thread_([this] { watch(); }) {}

    SocketWatchdog(const SocketWatchdog&) = delete;
    SocketWatchdog& operator=(const SocketWatchdog&) = delete;
    ~SocketWatchdog() { stop(); }

    // Watches a duplicate of `fd`: a socket its owner closed meanwhile, its number reused for
    // another file, is never touched.
    void add(int fd) {
        int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(own);
        if (expired_) ::shutdown(own, SHUT_RDWR);
    }

    bool expired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return expired_;
    }

    // Ends the watch; idempotent.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        if (thread_.joinable()) thread_.join();
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ready_.wait_until(lock, deadline_, [this] { return done_; })) return;
        expired_ = true;
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }

    std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<int> fds_;
    bool done_ = false;
    bool expired_ = false;
    std::thread thread_;  // last: starts once the state above exists
};

// A watch for `timeout` seconds (any Python number), or none where the value bounds nothing
// the watch could: None, not a number, not positive, or beyond any real wait. The HTTP client
// still receives the value itself and answers for it.
inline std::shared_ptr<SocketWatchdog> watch_for(py::handle timeout) {
    if (timeout.is_none()) return nullptr;
    double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!recoverable_pending()) throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    constexpr double longest = 1e9;  // about 30 years
    if (!(seconds > 0) || !(seconds < longest)) return nullptr;
    return std::make_shared<SocketWatchdog>(seconds);
}

// The `trace` request extension of httpx that hands each new connection's socket to `watchdog`.
inline py::object socket_tracer(std::shared_ptr<SocketWatchdog> watchdog) {
    return py::cpp_function([watchdog](py::handle event, py::handle info) {
        if (!PyUnicode_Check(event.ptr()) || !truth(event.attr("endswith")("connect_tcp.complete"))) return;
        py::object sock = info["return_value"].attr("get_extra_info")("socket");
        if (sock.is_none()) return;
        int fd = py::cast<int>(sock.attr("fileno")());
        if (fd >= 0) watchdog->add(fd);
    });
}

}  // namespace vantrel
