// What the threads of one run share besides the user's stop flag: a way for
// any of them to end the run on an error, so that no other thread waits for
// work that will never come, and wake-ups for the threads that wait, so that
// a stop or a failure is seen at once.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>
#include <mutex>
#include <string>

#include "common/error.h"
#include "pipeline/task.h"

namespace kest {

class RunControl {
public:
    explicit RunControl(StopFlag stop) : stop_(std::move(stop)) { listen_to_stop(); }
    // A file's run on a shared hashing pool fails with the pool: the pool's
    // failure is the run's too.
    RunControl(StopFlag stop, std::shared_ptr<const RunControl> pool) : stop_(std::move(stop)), pool_(std::move(pool)) {
        listen_to_stop();
    }
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // `wake` is called as soon as the run should end (the user's stop, a
    // failure of the run or of its pool), on the thread that ends it. A
    // waiting thread registers its channel's waker, and reads the channel's
    // wakes() before it looks at should_end(), so that no end is missed.
    // A wake must be quick and safe to call after its waiter has gone.
    void on_end(std::function<void()> wake) const {
        if (pool_) pool_->on_end(wake);
        std::lock_guard lock(wakers_->mutex);
        wakers_->wakes.push_back(std::move(wake));
    }

    // The user asked to stop.
    bool stop_requested() const { return kest::stop_requested(stop_); }
    // A thread hit an error that ends the run.
    bool failed() const { return failed_.load(std::memory_order_acquire) || (pool_ && pool_->failed()); }
    // Either of the above: the threads wind down.
    bool should_end() const { return stop_requested() || failed(); }

    // Records the first error; later ones are already reported where they happened.
    void fail(const Error& error) {
        {
            std::lock_guard lock(mutex_);
            if (!failed_.load(std::memory_order_relaxed)) error_ = error;
            failed_.store(true, std::memory_order_release);
        }
        wakers_->wake_all();
    }
    // An error of the run's own threads, said as "Error: <text>".
    void fail(const std::string& text) { fail(Error(ErrorKind::Internal, "Error: " + text)); }
    Error error() const {
        std::lock_guard lock(mutex_);
        if (!failed_.load(std::memory_order_relaxed) && pool_) return pool_->error();
        return error_;
    }

    // Inside a catch block: the exception being handled ends the run.
    void fail_with_current_exception() {
        try {
            throw;
        } catch (const Error& e) {
            fail(e);
        } catch (...) {
            fail(current_exception_text());
        }
    }

    // Inside a catch block: what the exception being handled says.
    static std::string current_exception_text() {
        try {
            throw;
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown exception";
        }
    }

private:
    struct Wakers {
        std::mutex mutex;
        std::vector<std::function<void()>> wakes;
        void wake_all() {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard lock(mutex);
                now = wakes;
            }
            for (const auto& wake : now) wake();
        }
    };

    void listen_to_stop() {
        if (stop_) listening_ = stop_->listen([wakers = wakers_] { wakers->wake_all(); });
    }

    std::shared_ptr<Wakers> wakers_ = std::make_shared<Wakers>();
    StopFlag stop_;
    StopSignal::Listening listening_;  // before stop_ is gone
    std::shared_ptr<const RunControl> pool_;
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    Error error_{ErrorKind::Internal, ""};
};

}  // namespace kest
