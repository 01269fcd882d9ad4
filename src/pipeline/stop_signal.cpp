/*
 * Turns a stop request into calls on one watcher thread. store() sets the flag and writes to an
 * eventfd; the watcher, blocked in read(), then calls the listeners under the mutex. The
 * destructor wakes it the same way to end it.
 */
#include "pipeline/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.h"

namespace kest {

StopSignal::StopSignal() : event_fd_(eventfd(0, EFD_CLOEXEC)) {
    if (event_fd_ < 0) {
        throw Error(ErrorKind::System,
                    std::string("Error: cannot make the stop signal's descriptor: ") + std::strerror(errno));
    }
}

StopSignal::~StopSignal() {
    {
        // Set before the write, so the woken watcher finds it; unlocked before join(), as the
        // watcher needs the mutex to return.
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    const uint64_t one = 1;
    const ssize_t ignored = ::write(event_fd_, &one, sizeof one);
    (void)ignored;
    if (watcher_.joinable()) watcher_.join();
    ::close(event_fd_);
}

void StopSignal::store(bool requested, std::memory_order order) noexcept {
    // The flag goes first: a watcher woken before it was set would sleep again.
    requested_.store(requested, order);
    if (!requested) return;
    const uint64_t one = 1;
    // A full counter (2^64 - 2 asks) still has the watcher awake.
    const ssize_t ignored = ::write(event_fd_, &one, sizeof one);
    (void)ignored;
}

StopSignal::Listening StopSignal::listen(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    const uint64_t id = next_id_++;
    listeners_.emplace(id, std::move(wake));
    return Listening(this, id);
}

// Waits out a round of calls, so afterwards this wake is neither running nor called again; called
// from inside a wake, it would deadlock.
void StopSignal::forget(uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void StopSignal::watch() {
    for (;;) {
        uint64_t asks = 0;
        // Reading resets the counter: three asks before it give one round.
        if (::read(event_fd_, &asks, sizeof asks) < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        if (closing_) return;
        if (!requested_.load(std::memory_order_acquire)) continue;
        for (const auto& [id, wake] : listeners_) wake();
    }
}

StopSignal::Listening& StopSignal::Listening::operator=(Listening&& other) noexcept {
    if (this != &other) {
        end();
        signal_ = std::exchange(other.signal_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void StopSignal::Listening::end() {
    if (signal_) signal_->forget(id_);
    signal_ = nullptr;
}

}  // namespace kest
