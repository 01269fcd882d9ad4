// A thread of one role in a run (scheduler, writer). An exception that
// escapes its body is kept for the joiner to report, and ends the run so that
// the other threads do not wait for it. A role thread is never left running:
// destroyed before it was joined (an exception unwinding past it), it ends the
// run, so that its body winds down, and waits for it, so the body never
// outlives the buffers and files it uses.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "pipeline/run_control.h"

namespace kest {

class RoleThread {
public:
    RoleThread() = default;
    RoleThread(std::shared_ptr<RunControl> control, std::function<void()> body)
        : control_(control), failure_(std::make_shared<std::optional<std::string>>()) {
        thread_ = std::thread([control = std::move(control), body = std::move(body), failure = failure_] {
            try {
                body();
            } catch (...) {
                *failure = RunControl::current_exception_text();
                control->fail_with_current_exception();
            }
        });
    }

    RoleThread(RoleThread&&) = default;
    RoleThread& operator=(RoleThread&& other) noexcept {
        if (this != &other) {
            end_and_join();
            control_ = std::move(other.control_);
            thread_ = std::move(other.thread_);
            failure_ = std::move(other.failure_);
        }
        return *this;
    }
    RoleThread(const RoleThread&) = delete;
    RoleThread& operator=(const RoleThread&) = delete;
    ~RoleThread() { end_and_join(); }

    // Waits for the thread; the description of an escaped exception, if any.
    std::optional<std::string> join() {
        if (thread_.joinable()) thread_.join();
        return failure_ ? *failure_ : std::nullopt;
    }

private:
    void end_and_join() {
        if (!thread_.joinable()) return;
        control_->fail("the run ended while a thread of it was still working");
        thread_.join();
    }

    std::shared_ptr<RunControl> control_;
    std::thread thread_;
    std::shared_ptr<std::optional<std::string>> failure_;
};

}  // namespace kest
