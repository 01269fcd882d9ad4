// Delivery of a run's events off the threads that hash and write. The run's
// threads hand an event over and go on; one thread of the queue's own calls
// the observer, in the order the events came. A consumer that is slow (a
// terminal) or stuck (a pipe nobody reads, a window's full channel) then holds
// up only its own deliveries, never the hashing or another disk's writer.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "pipeline/run_events.h"

namespace kest {

class QueuedObserver : public RunObserver {
public:
    explicit QueuedObserver(RunObserver& target);
    // Delivers everything queued, then ends the delivering thread.
    ~QueuedObserver() override;
    QueuedObserver(const QueuedObserver&) = delete;
    QueuedObserver& operator=(const QueuedObserver&) = delete;

    // Never waits for the observer. Progress that comes faster than it is
    // delivered is summed (nonces, bytes) or replaced (speeds), so the queue
    // holds at most a few events for each line or change of state.
    void on(const RunEvent& event) override;
    // Returns once every event handed over before the call is delivered.
    void flush();

private:
    // Progress not yet in the queue: summed until the next other event.
    struct PendingProgress {
        uint64_t hashed = 0;
        uint64_t written = 0;
        std::optional<run_event::HashingSpeed> hashing_speed;
        std::optional<run_event::WritingSpeed> writing_speed;
    };

    bool take_progress(const RunEvent& event);
    void queue_pending_progress();
    void deliver_one(const RunEvent& event);
    void deliver();

    RunObserver& target_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<RunEvent> queue_;
    PendingProgress pending_;
    uint64_t handed_over_ = 0;  // events and progress sums queued so far
    uint64_t delivered_ = 0;
    bool closing_ = false;
    std::thread delivering_;
};

}  // namespace kest
