// A time limit for tests that could hang: a hang becomes a failure and ends
// the test program at once, instead of stalling the whole suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <thread>

namespace kest::testing {

// Generous: the machine may be loaded. Only a real hang reaches it.
// KEST_TEST_WATCHDOG_SECONDS shortens it when checking that a test catches a hang.
inline std::chrono::seconds watchdog_limit() {
    const char* text = std::getenv("KEST_TEST_WATCHDOG_SECONDS");
    const long seconds = text ? std::atol(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 240);
}

template <class Body>
void within_watchdog(const std::string& what, Body&& body, std::chrono::seconds limit = watchdog_limit()) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << " threw: " << e.what();
        }
        done.set_value();
    });
    if (finished.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end within " << limit.count() << " s: it hangs";
        std::fprintf(stderr, "watchdog: %s hangs; ending the test program\n", what.c_str());
        std::fflush(nullptr);
        std::_Exit(3);
    }
    runner.join();
}

}  // namespace kest::testing
