// The user's request to stop, shared by every run it should stop. Asking is
// safe in a signal handler; the runs listening are woken at once (on the
// signal's own thread), so no thread of a run looks at the flag by the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace kest {

class StopSignal {
public:
    // Throws Error (System) when its wake-up descriptor cannot be made.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // true asks to stop: an atomic store and a write to an eventfd, both safe
    // in a signal handler.
    void store(bool requested, std::memory_order order = std::memory_order_seq_cst) noexcept;
    bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return requested_.load(order); }

    // While it lives, its `wake` is called each time a stop is asked.
    class Listening {
    public:
        Listening() = default;
        Listening(StopSignal* signal, uint64_t id) : signal_(signal), id_(id) {}
        Listening(Listening&& other) noexcept : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}
        Listening& operator=(Listening&& other) noexcept;
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;
        ~Listening() { end(); }

    private:
        void end();
        StopSignal* signal_ = nullptr;
        uint64_t id_ = 0;
    };
    [[nodiscard]] Listening listen(std::function<void()> wake);

private:
    void watch();
    void forget(uint64_t id);

    std::atomic<bool> requested_{false};
    int event_fd_ = -1;
    std::mutex mutex_;  // the listeners; held while they are called
    std::map<uint64_t, std::function<void()>> listeners_;
    uint64_t next_id_ = 0;
    bool closing_ = false;
    std::thread watcher_;  // started by the first listener
};

}  // namespace kest
