#include "pipeline/event_queue.h"

#include <utility>

namespace kest {

QueuedObserver::QueuedObserver(RunObserver& target) : target_(target), delivering_([this] { deliver(); }) {}

QueuedObserver::~QueuedObserver() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    delivering_.join();
}

// Progress is kept aside and summed: it only goes into the queue in front of
// the next other event, or when the delivering thread is free for it.
bool QueuedObserver::take_progress(const RunEvent& event) {
    if (const auto* hashed = std::get_if<run_event::Hashed>(&event)) {
        pending_.hashed += hashed->nonces;
    } else if (const auto* written = std::get_if<run_event::Written>(&event)) {
        pending_.written += written->bytes;
    } else if (const auto* speed = std::get_if<run_event::HashingSpeed>(&event)) {
        pending_.hashing_speed = *speed;
    } else if (const auto* speed = std::get_if<run_event::WritingSpeed>(&event)) {
        pending_.writing_speed = *speed;
    } else {
        return false;
    }
    return true;
}

void QueuedObserver::queue_pending_progress() {
    const auto queue = [this](RunEvent event) {
        queue_.push_back(std::move(event));
        ++handed_over_;
    };
    if (pending_.hashed > 0) queue(run_event::Hashed{pending_.hashed});
    if (pending_.written > 0) queue(run_event::Written{pending_.written});
    if (pending_.hashing_speed) queue(*pending_.hashing_speed);
    if (pending_.writing_speed) queue(*pending_.writing_speed);
    pending_ = {};
}

void QueuedObserver::on(const RunEvent& event) {
    {
        std::lock_guard lock(mutex_);
        if (!take_progress(event)) {
            // Every progress before this event is delivered before it.
            queue_pending_progress();
            queue_.push_back(event);
            ++handed_over_;
        }
    }
    changed_.notify_all();
}

void QueuedObserver::flush() {
    std::unique_lock lock(mutex_);
    queue_pending_progress();
    const uint64_t target = handed_over_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return delivered_ >= target; });
}

void QueuedObserver::deliver_one(const RunEvent& event) {
    try {
        target_.on(event);
    } catch (...) {
        // A front end that cannot show an event (its output gone) does not
        // end the run from this thread: the file is still written and
        // recorded, and the run's outcome is still returned.
    }
}

void QueuedObserver::deliver() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] {
            return !queue_.empty() || closing_ || pending_.hashed > 0 || pending_.written > 0 ||
                   pending_.hashing_speed || pending_.writing_speed;
        });
        queue_pending_progress();
        if (queue_.empty() && closing_) return;
        std::deque<RunEvent> batch;
        batch.swap(queue_);
        lock.unlock();
        for (const RunEvent& event : batch) deliver_one(event);
        lock.lock();
        delivered_ += batch.size();
        changed_.notify_all();
    }
}

}  // namespace kest
