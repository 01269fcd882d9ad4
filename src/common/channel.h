// Multi-producer multi-consumer channels, bounded or unbounded.
//
// Ends are cheap handles that can be copied and handed to threads. A receive
// fails (Closed) once every Sender is gone and the queue is drained; a send
// fails (Closed) once every Receiver is gone. A bounded send blocks while the
// channel is full. A send that fails leaves the value with the caller.
//
// A receiver can also be woken without a value (`ChannelWaker`), so that a
// thread waiting for work sees at once that its run has ended: it reads
// `wakes()`, checks its condition, then waits with `recv_unless_woken`, which
// returns Woken if a wake came at any point after the read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kest {

enum class ChannelStatus { Ok, Full, Empty, Timeout, Closed, Woken };

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    const size_t capacity;  // 0: unbounded
    size_t senders = 0;
    size_t receivers = 0;
    uint64_t wakes = 0;

    bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class ChannelWaker;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel();

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Drops this end; the last sender gone wakes every waiting receiver.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->not_empty.notify_all();
        }
        state_.reset();
    }

    // Blocks while full. Ok: `value` was moved into the channel. Closed: no
    // receiver is left and `value` is untouched.
    ChannelStatus send(T& value) const { return send_until(value, std::nullopt); }
    ChannelStatus send(T&& value) const { return send(value); }

    // Ok, Full or Closed, without waiting.
    ChannelStatus try_send(T& value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return ChannelStatus::Closed;
        if (state_->full()) return ChannelStatus::Full;
        push(value);
        return ChannelStatus::Ok;
    }
    ChannelStatus try_send(T&& value) const { return try_send(value); }

    // Ok, Timeout or Closed.
    template <class Rep, class Period>
    ChannelStatus send_for(T& value, std::chrono::duration<Rep, Period> timeout) const {
        return send_until(value, std::chrono::steady_clock::now() + timeout);
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_bounded_channel<T>(size_t);
    friend std::pair<Sender<T>, Receiver<T>> make_unbounded_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }

    void push(T& value) const {
        state_->queue.push_back(std::move(value));
        state_->not_empty.notify_one();
    }

    ChannelStatus send_until(T& value, std::optional<std::chrono::steady_clock::time_point> deadline) const {
        std::unique_lock lock(state_->mutex);
        auto ready = [&] { return state_->receivers == 0 || !state_->full(); };
        if (deadline) {
            if (!state_->not_full.wait_until(lock, *deadline, ready)) return ChannelStatus::Timeout;
        } else {
            state_->not_full.wait(lock, ready);
        }
        if (state_->receivers == 0) return ChannelStatus::Closed;
        push(value);
        return ChannelStatus::Ok;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver& other) : state_(other.state_) { attach(); }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { reset(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Drops this end; the last receiver gone wakes every waiting sender.
    // Values still queued stay in the channel until its last end is gone.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->receivers == 0) state_->not_full.notify_all();
        }
        state_.reset();
    }

    // Blocks until a value arrives (Ok) or every sender is gone (Closed).
    ChannelStatus recv(T& out) const { return recv_until(out, std::nullopt); }

    std::optional<T> recv() const {
        T out;
        if (recv(out) != ChannelStatus::Ok) return std::nullopt;
        return out;
    }

    // Ok, Empty or Closed, without waiting.
    ChannelStatus try_recv(T& out) const {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            pop(out);
            return ChannelStatus::Ok;
        }
        return state_->senders == 0 ? ChannelStatus::Closed : ChannelStatus::Empty;
    }

    // Ok, Timeout or Closed.
    template <class Rep, class Period>
    ChannelStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) const {
        return recv_until(out, std::chrono::steady_clock::now() + timeout);
    }

    // How many wakes have come so far.
    uint64_t wakes() const {
        std::lock_guard lock(state_->mutex);
        return state_->wakes;
    }
    // Ok, Closed, or Woken when a wake has come since `wakes()` said `seen`
    // (a value waiting is taken first).
    ChannelStatus recv_unless_woken(T& out, uint64_t seen) const {
        std::unique_lock lock(state_->mutex);
        state_->not_empty.wait(lock,
                               [&] { return !state_->queue.empty() || state_->senders == 0 || state_->wakes != seen; });
        if (!state_->queue.empty()) {
            pop(out);
            return ChannelStatus::Ok;
        }
        return state_->senders == 0 ? ChannelStatus::Closed : ChannelStatus::Woken;
    }
    // Wakes this channel's receivers; it counts as neither end.
    ChannelWaker<T> waker() const { return ChannelWaker<T>(state_); }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_bounded_channel<T>(size_t);
    friend std::pair<Sender<T>, Receiver<T>> make_unbounded_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }

    void pop(T& out) const {
        out = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->not_full.notify_one();
    }

    ChannelStatus recv_until(T& out, std::optional<std::chrono::steady_clock::time_point> deadline) const {
        std::unique_lock lock(state_->mutex);
        auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
        if (deadline) {
            if (!state_->not_empty.wait_until(lock, *deadline, ready)) return ChannelStatus::Timeout;
        } else {
            state_->not_empty.wait(lock, ready);
        }
        if (state_->queue.empty()) return ChannelStatus::Closed;
        pop(out);
        return ChannelStatus::Ok;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelWaker {
public:
    ChannelWaker() = default;
    explicit ChannelWaker(const std::shared_ptr<detail::ChannelState<T>>& state) : state_(state) {}
    // Safe after the channel is gone: then it does nothing.
    void wake() const {
        const auto state = state_.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            ++state->wakes;
        }
        state->not_empty.notify_all();
    }

private:
    std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(0);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kest
