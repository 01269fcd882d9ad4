// A thread of one role in a run (scheduler, writer). An exception that
// escapes its body is kept for the joiner to report, and ends the run so that
// the other threads do not wait for it.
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
        : failure_(std::make_shared<std::optional<std::string>>()) {
        thread_ = std::thread([control = std::move(control), body = std::move(body), failure = failure_] {
            try {
                body();
            } catch (const Error& e) {
                *failure = e.what();
                control->fail(e);
            } catch (const std::exception& e) {
                *failure = e.what();
                control->fail(e.what());
            } catch (...) {
                *failure = "unknown exception";
                control->fail("unknown exception");
            }
        });
    }

    // Waits for the thread; the description of an escaped exception, if any.
    std::optional<std::string> join() {
        if (thread_.joinable()) thread_.join();
        return failure_ ? *failure_ : std::nullopt;
    }

private:
    std::thread thread_;
    std::shared_ptr<std::optional<std::string>> failure_;
};

}  // namespace kest
