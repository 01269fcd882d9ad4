/*
 * Drives the bounded and unbounded channels with real threads, then the stop signal and the role
 * thread. In the channel tests each thread captures its own copy of a Sender or Receiver and the
 * test resets its own handles, because a side counts as gone only when its last copy is. Blocking
 * is shown by sleeping for SETTLE and finding that nothing has returned; waking is shown by a join
 * that comes back. The tests of wakes, the stop signal and the unjoined role thread run inside a
 * watchdog, since a missed wake would leave them waiting.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "pipeline/role_thread.h"
#include "pipeline/task.h"
#include "watchdog.h"

namespace kest {
namespace {

using namespace std::chrono_literals;

// Move-only, like the buffers that travel through the pipeline's channels.
using Value = std::unique_ptr<uint64_t>;

// Long enough for a thread to reach its wait; a wrong wake-up shows within it.
constexpr auto SETTLE = 100ms;

// With room for only 2 values, the 5000 that each producer sends in the traffic test soon fill the
// queue, so the waiting path of send is exercised as well.
enum class Kind { Bounded2, Unbounded };

// Both factories return the same pair type, so one test body can run on either kind.
std::pair<Sender<Value>, Receiver<Value>> make_channel(Kind kind) {
    return kind == Kind::Bounded2 ? make_bounded_channel<Value>(2) : make_unbounded_channel<Value>();
}

// The result becomes part of a GoogleTest parameter name, so it must hold only letters, digits and
// underscores.
std::string kind_name(Kind kind) { return kind == Kind::Bounded2 ? "Bounded2" : "Unbounded"; }

struct Traffic {
    Kind kind;
    int producers;
    int consumers;
};

class ChannelTraffic : public ::testing::TestWithParam<Traffic> {};

// Every value sent arrives exactly once, and each consumer sees any one
// producer's values in the order they were sent.
TEST_P(ChannelTraffic, EveryValueArrivesExactlyOnce) {
    const Traffic t = GetParam();
    constexpr uint64_t PER_PRODUCER = 5000;
    auto [tx, rx] = make_channel(t.kind);

    // One list per consumer, so the threads need no lock to record values. The outer vector has
    // its final size before the first thread starts; growing it later would move the lists that
    // the threads hold by reference.
    std::vector<std::vector<uint64_t>> received(static_cast<size_t>(t.consumers));
    std::vector<std::thread> threads;
    for (int c = 0; c < t.consumers; ++c) {
        // The init-capture gives this thread its own Receiver, and the lambda is mutable because
        // the captured copy would otherwise be const.
        threads.emplace_back([rx = rx, &mine = received[static_cast<size_t>(c)]]() mutable {
            Value value;
            while (rx.recv(value) == ChannelStatus::Ok) mine.push_back(*value);
        });
    }
    for (int p = 0; p < t.producers; ++p) {
        threads.emplace_back([tx = tx, p]() mutable {
            for (uint64_t i = 0; i < PER_PRODUCER; ++i) {
                // The value encodes its sender: producer 2 sends 10007 as its eighth value, and
                // 10007 / 5000 gives back 2. An ASSERT in here returns from the lambda only, so
                // the loss shows up again in the count below.
                ASSERT_EQ(tx.send(std::make_unique<uint64_t>(p * PER_PRODUCER + i)), ChannelStatus::Ok);
            }
        });
    }
    // Only the threads' copies remain: consumers end when the last producer has.
    tx.reset();
    rx.reset();
    // The lists may be read only after every consumer has been joined.
    for (auto& thread : threads) thread.join();

    std::vector<uint64_t> all;
    for (const auto& mine : received) {
        // 0 is a real value, the first one of producer 0, so it cannot stand for "nothing yet" in
        // last_of; seen keeps that apart.
        std::vector<uint64_t> last_of(static_cast<size_t>(t.producers), 0);
        std::vector<bool> seen(static_cast<size_t>(t.producers), false);
        for (uint64_t v : mine) {
            const size_t p = v / PER_PRODUCER;
            if (seen[p]) {
                // Strictly greater, so a value delivered twice to the same consumer fails here
                // too. Gaps are fine, as other consumers may have taken the values between.
                EXPECT_GT(v, last_of[p]) << "out of order";
            }
            seen[p] = true;
            last_of[p] = v;
        }
        all.insert(all.end(), mine.begin(), mine.end());
    }
    // The order between producers is not fixed, so the values are sorted before comparing. With 4
    // producers they must then be exactly 0 to 19999: the size shows a plain loss or duplicate,
    // and the comparison with the index shows one of each cancelling out.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), t.producers * PER_PRODUCER) << "lost or duplicated values";
    for (uint64_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelTraffic,
                         ::testing::Values(Traffic{Kind::Bounded2, 1, 1}, Traffic{Kind::Bounded2, 4, 4},
                                           Traffic{Kind::Bounded2, 4, 1}, Traffic{Kind::Bounded2, 1, 4},
                                           Traffic{Kind::Unbounded, 1, 1}, Traffic{Kind::Unbounded, 4, 4},
                                           Traffic{Kind::Unbounded, 1, 4}),
                         [](const ::testing::TestParamInfo<Traffic>& info) {
                             // Gives names such as Bounded2_4to1.
                             return kind_name(info.param.kind) + "_" + std::to_string(info.param.producers) + "to" +
                                    std::to_string(info.param.consumers);
                         });

TEST(Channel, BoundedSendBlocksWhileFullAndResumesWhenAReceiverTakes) {
    auto [tx, rx] = make_bounded_channel<Value>(2);
    ASSERT_EQ(tx.send(std::make_unique<uint64_t>(0)), ChannelStatus::Ok);
    ASSERT_EQ(tx.send(std::make_unique<uint64_t>(1)), ChannelStatus::Ok);

    std::atomic<bool> sent{false};
    // Starts as something other than the expected Ok, so a result that was never stored cannot
    // pass.
    ChannelStatus status = ChannelStatus::Empty;
    std::thread sender([&, tx = tx]() mutable {
        // status needs no atomic, because it is read only after the join; sent does, because it is
        // read while this thread may still be running.
        status = tx.send(std::make_unique<uint64_t>(2));
        sent = true;
    });
    std::this_thread::sleep_for(SETTLE);
    EXPECT_FALSE(sent) << "a send into a full channel returned";

    Value value;
    // Taking 0 frees one of the two slots, which must wake the blocked sender; otherwise the join
    // below would hang.
    ASSERT_EQ(rx.recv(value), ChannelStatus::Ok);
    EXPECT_EQ(*value, 0u);
    sender.join();
    EXPECT_EQ(status, ChannelStatus::Ok);
    for (uint64_t expected : {1u, 2u}) {
        // The sender has been joined, so both values are already queued and no wait is needed.
        // Getting 1 before 2 shows that the resumed send went to the back of the queue.
        ASSERT_EQ(rx.try_recv(value), ChannelStatus::Ok);
        EXPECT_EQ(*value, expected);
    }
}

class ChannelClosing : public ::testing::TestWithParam<Kind> {};

// Blocked receivers wake only when the last sender is gone, and only after
// the queue is drained.
TEST_P(ChannelClosing, BlockedReceiversWakeClosedOnceEverySenderIsGone) {
    auto [tx, rx] = make_channel(GetParam());
    // Keeps the channel open after tx is reset below.
    Sender<Value> second_sender = tx;
    ASSERT_EQ(tx.send(std::make_unique<uint64_t>(7)), ChannelStatus::Ok);

    constexpr int RECEIVERS = 3;
    std::atomic<int> values{0}, closed{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < RECEIVERS; ++i) {
        receivers.emplace_back([&, rx = rx]() mutable {
            Value value;
            ChannelStatus status;
            while ((status = rx.recv(value)) == ChannelStatus::Ok) {
                EXPECT_EQ(*value, 7u);
                ++values;
            }
            EXPECT_EQ(status, ChannelStatus::Closed);
            ++closed;
        });
    }
    tx.reset();
    std::this_thread::sleep_for(SETTLE);
    // One receiver took the 7 and went back to waiting with the other two.
    EXPECT_EQ(values, 1);
    EXPECT_EQ(closed, 0) << "a receiver gave up while a sender was left";

    // All three receivers must wake from this one reset; a wake-up that reached just one would
    // leave the others blocked and hang a join.
    second_sender.reset();
    for (auto& thread : receivers) thread.join();
    EXPECT_EQ(values, 1);
    EXPECT_EQ(closed, RECEIVERS);
}

// Queued values outlive their senders; the Closed comes after them.
TEST_P(ChannelClosing, ValuesQueuedBeforeTheSendersLeftAreStillReceived) {
    auto [tx, rx] = make_channel(GetParam());
    ASSERT_EQ(tx.send(std::make_unique<uint64_t>(1)), ChannelStatus::Ok);
    // Two values are the most this test can queue: it sends and receives on one thread, so a third
    // send would block forever on the bounded kind.
    ASSERT_EQ(tx.send(std::make_unique<uint64_t>(2)), ChannelStatus::Ok);
    tx.reset();
    Value value;
    ASSERT_EQ(rx.recv(value), ChannelStatus::Ok);
    EXPECT_EQ(*value, 1u);
    ASSERT_EQ(rx.recv_for(value, 1s), ChannelStatus::Ok);
    EXPECT_EQ(*value, 2u);
    EXPECT_EQ(rx.recv(value), ChannelStatus::Closed);
    // Closed stays the answer on repeated calls, and an empty queue without senders is reported as
    // Closed rather than Empty.
    EXPECT_EQ(rx.try_recv(value), ChannelStatus::Closed);
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelClosing, ::testing::Values(Kind::Bounded2, Kind::Unbounded),
                         [](const ::testing::TestParamInfo<Kind>& info) { return kind_name(info.param); });

// Blocked senders wake only when the last receiver is gone, and keep their value.
TEST(Channel, BlockedSendersWakeClosedOnceEveryReceiverIsGoneAndKeepTheirValue) {
    auto [tx, rx] = make_bounded_channel<Value>(2);
    Receiver<Value> second_receiver = rx;
    ASSERT_EQ(tx.send(std::make_unique<uint64_t>(0)), ChannelStatus::Ok);
    ASSERT_EQ(tx.send(std::make_unique<uint64_t>(1)), ChannelStatus::Ok);

    constexpr int SENDERS = 3;
    std::atomic<int> closed{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < SENDERS; ++i) {
        senders.emplace_back([&, tx = tx, i]() mutable {
            Value value = std::make_unique<uint64_t>(100 + i);
            // Passed as an lvalue: a unique_ptr cannot be copied, so send has to work on the
            // caller's own pointer and may empty it only on success.
            EXPECT_EQ(tx.send(value), ChannelStatus::Closed);
            // Guards the dereference below. Failing here also skips the increment of closed, so
            // the final count fails as well.
            ASSERT_TRUE(value) << "a failed send took the value";
            EXPECT_EQ(*value, static_cast<uint64_t>(100 + i));
            ++closed;
        });
    }
    rx.reset();
    std::this_thread::sleep_for(SETTLE);
    EXPECT_EQ(closed, 0) << "a sender gave up while a receiver was left";

    // The queue is still full at this point, so the senders can only be woken by the closing, not
    // by a free slot.
    second_receiver.reset();
    for (auto& thread : senders) thread.join();
    EXPECT_EQ(closed, SENDERS);
}

// The operations that must not wait (or wait only until their deadline).
TEST(Channel, TimedAndNonBlockingOperationsReportWhyTheyDidNotTransfer) {
    // Each run builds its own channel, so the cases do not affect one another and the time
    // measured belongs to one operation.
    struct Case {
        const char* name;
        std::function<ChannelStatus()> run;
        ChannelStatus expected;
    };
    // Returns both ends together: if the receiver were dropped here, the callers would see Closed
    // instead of Full or Timeout.
    auto full_bounded = [] {
        auto channel = make_bounded_channel<Value>(2);
        channel.first.send(std::make_unique<uint64_t>(0));
        channel.first.send(std::make_unique<uint64_t>(1));
        return channel;
    };
    const std::vector<Case> cases = {
        {"recv_for on an empty channel",
         [] {
             // tx is unused but must stay alive, as without a sender the result would be Closed.
             auto [tx, rx] = make_unbounded_channel<Value>();
             Value value;
             return rx.recv_for(value, 50ms);
         },
         ChannelStatus::Timeout},
        {"send_for on a full channel",
         [&] {
             auto [tx, rx] = full_bounded();
             Value value = std::make_unique<uint64_t>(2);
             ChannelStatus status = tx.send_for(value, 50ms);
             EXPECT_TRUE(value) << "a timed-out send took the value";
             return status;
         },
         ChannelStatus::Timeout},
        {"try_send on a full channel",
         [&] {
             auto [tx, rx] = full_bounded();
             Value value = std::make_unique<uint64_t>(2);
             ChannelStatus status = tx.try_send(value);
             EXPECT_TRUE(value);
             return status;
         },
         ChannelStatus::Full},
        {"try_recv on an empty channel",
         [] {
             auto [tx, rx] = make_bounded_channel<Value>(2);
             Value value;
             return rx.try_recv(value);
         },
         ChannelStatus::Empty},
        {"try_send with no receiver",
         [] {
             auto [tx, rx] = make_unbounded_channel<Value>();
             rx.reset();
             return tx.try_send(std::make_unique<uint64_t>(0));
         },
         ChannelStatus::Closed},
        {"unbounded send with no receiver",
         [] {
             auto [tx, rx] = make_unbounded_channel<Value>();
             rx.reset();
             Value value = std::make_unique<uint64_t>(0);
             ChannelStatus status = tx.send(value);
             EXPECT_TRUE(value);
             return status;
         },
         ChannelStatus::Closed},
        {"recv_for with no sender",
         [] {
             auto [tx, rx] = make_bounded_channel<Value>(2);
             tx.reset();
             Value value;
             return rx.recv_for(value, 10s);  // must not wait for the deadline
         },
         ChannelStatus::Closed},
        {"send_for into a full channel with no receiver",
         [&] {
             auto [tx, rx] = full_bounded();
             rx.reset();
             Value value = std::make_unique<uint64_t>(2);
             // The queue is both full and without a receiver; Closed has to win, and without
             // waiting for the deadline.
             return tx.send_for(value, 10s);
         },
         ChannelStatus::Closed},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(), c.expected) << c.name;
        const auto waited = std::chrono::steady_clock::now() - started;
        if (c.expected == ChannelStatus::Timeout) {
            // This bound must match the 50ms deadline given in the Timeout cases.
            EXPECT_GE(waited, 50ms) << c.name << " returned before its deadline";
        } else {
            // 5s lies well above what an immediate return takes and below the 10s deadlines, so a
            // call that slept until its deadline fails here.
            EXPECT_LT(waited, 5s) << c.name << " waited";
        }
    }
}

// A wake ends a wait without a value, and is never missed: one that came
// after `wakes()` was read ends the wait at once, a value waiting is taken
// first, a receiver already blocked is woken, and a waker outliving its
// channel does nothing.
TEST(Channel, AWakeEndsAWaitThatBeganAfterItOrBeforeIt) {
    testing::within_watchdog("channel wakes", [] {
        auto [tx, rx] = make_unbounded_channel<Value>();
        const ChannelWaker<Value> waker = rx.waker();
        Value value;

        const uint64_t seen = rx.wakes();
        waker.wake();  // between the read and the wait
        EXPECT_EQ(rx.recv_unless_woken(value, seen), ChannelStatus::Woken);

        tx.send(std::make_unique<uint64_t>(7));
        waker.wake();
        // seen is still the old reading, so a wake and a value are both pending in this call.
        EXPECT_EQ(rx.recv_unless_woken(value, seen), ChannelStatus::Ok) << "a value waiting comes first";
        EXPECT_EQ(*value, 7u);

        // A fresh reading is needed: with seen, the two earlier wakes would end the next wait at
        // once and the waking thread would go untested.
        const uint64_t now = rx.wakes();
        std::thread waking([&waker] {
            std::this_thread::sleep_for(20ms);  // most likely after the receiver blocked; either way it must wake
            waker.wake();
        });
        EXPECT_EQ(rx.recv_unless_woken(value, now), ChannelStatus::Woken);
        waking.join();

        tx.reset();
        // wakes() is read anew so that no earlier wake counts, which leaves the closing as the
        // only reason to return.
        EXPECT_EQ(rx.recv_unless_woken(value, rx.wakes()), ChannelStatus::Closed);
        rx.reset();
        waker.wake();  // the channel is gone
    });
}

// The user's stop reaches the runs listening at once, also when it is asked
// from a signal handler (a real signal to this process), and a listener that
// is gone is not called.
namespace {
// A signal handler receives only the signal number, so it finds its target through this global,
// which must be set before the signal is raised.
StopSignal* signal_target = nullptr;
void ask_to_stop(int) { signal_target->store(true); }
}  // namespace

TEST(StopSignal, AStopFromASignalHandlerWakesEveryListenerThatRemains) {
    testing::within_watchdog("the stop signal", [] {
        const StopFlag stop = make_stop_flag();
        // The promise and the counter are declared before the listeners that refer to them, so
        // they are destroyed after them.
        std::promise<void> woken;
        std::atomic<int> wakes_of_the_gone{0};
        StopSignal::Listening listening = stop->listen([&woken, called = false]() mutable {
            // set_value throws when called a second time, so only the first call of this listener
            // passes through.
            if (!std::exchange(called, true)) woken.set_value();
        });
        {
            // Its registration ends with this block, before the stop is asked for, so its counter
            // must stay 0.
            StopSignal::Listening gone = stop->listen([&wakes_of_the_gone] { ++wakes_of_the_gone; });
        }
        signal_target = stop.get();
        struct sigaction action {};
        struct sigaction previous {};
        action.sa_handler = ask_to_stop;
        sigemptyset(&action.sa_mask);
        // The previous action is saved and put back below, so later tests in this process do not
        // run into this handler.
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
        ASSERT_EQ(raise(SIGUSR1), 0);
        woken.get_future().wait();
        sigaction(SIGUSR1, &previous, nullptr);
        EXPECT_TRUE(stop_requested(stop));
        EXPECT_EQ(wakes_of_the_gone.load(), 0);
    });
}

// A role thread destroyed before it was joined (an exception unwinding past
// it) ends the run and waits for its body: the body never outlives what it
// uses, and the process is not ended by a running std::thread.
TEST(RoleThread, DestroyedUnjoinedEndsTheRunAndWaitsForItsBody) {
    auto control = std::make_shared<RunControl>(nullptr);
    // Shared and copied into the body, so the flag still exists even if the body were to outlive
    // the destructor.
    auto body_ended = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> body_started{false};
    testing::within_watchdog("a role thread destroyed while working", [&] {
        {
            // Nothing in the test asks the run to end, so the body can leave its loop only through
            // what the destructor does; a destructor that merely joined would hang.
            RoleThread worker(control, [&, body_ended] {
                body_started = true;
                while (!control->should_end()) std::this_thread::yield();
                *body_ended = true;
            });
            while (!body_started) std::this_thread::yield();
        }
        EXPECT_TRUE(*body_ended) << "the destructor returned before the body ended";
        EXPECT_TRUE(control->failed());
    });
}

// A joined role thread leaves the run as it was.
TEST(RoleThread, JoinedReportsAnEscapedExceptionAndEndsTheRunOnce) {
    auto control = std::make_shared<RunControl>(nullptr);
    RoleThread quiet(control, [] {});
    // join gives no value for a body that returned normally, and the exception's text for one that
    // threw.
    EXPECT_EQ(quiet.join(), std::nullopt);
    // Both threads share this control, so the quiet one has to be checked before the failing one
    // starts.
    EXPECT_FALSE(control->failed());
    RoleThread failing(control, [] { throw std::runtime_error("disk gone"); });
    EXPECT_EQ(failing.join(), std::optional<std::string>("disk gone"));
    EXPECT_TRUE(control->failed());
}

}  // namespace
}  // namespace kest
