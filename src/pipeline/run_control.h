// What the threads of one run share besides the user's stop flag: a way for
// any of them to end the run on an error, so that no other thread waits for
// work that will never come.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "pipeline/task.h"

namespace kest {

class RunControl {
public:
    explicit RunControl(StopFlag stop) : stop_(std::move(stop)) {}
    // A file's run on a shared hashing pool fails with the pool: the pool's
    // failure is the run's too.
    RunControl(StopFlag stop, std::shared_ptr<const RunControl> pool)
        : stop_(std::move(stop)), pool_(std::move(pool)) {}

    // The user asked to stop.
    bool stop_requested() const { return kest::stop_requested(stop_); }
    // A thread hit an error that ends the run.
    bool failed() const { return failed_.load(std::memory_order_acquire) || (pool_ && pool_->failed()); }
    // Either of the above: the threads wind down.
    bool should_end() const { return stop_requested() || failed(); }

    // Records the first error; later ones are already reported where they happened.
    void fail(const Error& error) {
        std::lock_guard lock(mutex_);
        if (!failed_.load(std::memory_order_relaxed)) error_ = error;
        failed_.store(true, std::memory_order_release);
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
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("unknown exception");
        }
    }

private:
    StopFlag stop_;
    std::shared_ptr<const RunControl> pool_;
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    Error error_{ErrorKind::Internal, ""};
};

}  // namespace kest
