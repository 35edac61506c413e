/*
 * Holds two bounded queues behind one mutex and condition variable. post appends each event to the
 * token queue and, for insertions and removals, also appends the slot to the slot queue; waitSlot
 * and waitToken pop from those queues through take. open and close both empty the queues. close
 * also wakes every waiter so that it returns CKR_CRYPTOKI_NOT_INITIALIZED, and pause sleeps on the
 * same variable.
 */
#include "bridge/events.h"

#include "pkcs11/vendor.h"

namespace cv5::bridge {

void EventFeed::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    slots_.clear();
    events_.clear();
}

void EventFeed::close() {
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        slots_.clear();
        events_.clear();
    }
    changed_.notify_all();
}

void EventFeed::post(const TokenEvent& event) {
    {
        std::lock_guard lock(mutex_);
        if (!open_)
            return;
        if (event.code == CV5_EVENT_TOKEN_INSERTED || event.code == CV5_EVENT_TOKEN_REMOVED) {
            if (slots_.size() == kBound)
                slots_.pop_front();
            slots_.push_back(event.slot);
        }
        // At kBound entries the oldest entry is dropped first, so the 1025th post evicts the
        // first.
        if (events_.size() == kBound)
            events_.pop_front();
        events_.push_back(event);
    }
    changed_.notify_all();
}

template <class Queue, class Out>
static CK_RV take(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const bool& open,
                  Queue& queue, bool block, Out& out) {
    if (block)
        changed.wait(lock, [&] { return !open || !queue.empty(); });
    // Checked before emptiness, so a closed feed answers CKR_CRYPTOKI_NOT_INITIALIZED rather than
    // CKR_NO_EVENT, even when asked not to block.
    if (!open)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (queue.empty())
        return CKR_NO_EVENT;
    out = queue.front();
    queue.pop_front();
    return CKR_OK;
}

CK_RV EventFeed::waitSlot(bool block, CK_SLOT_ID& slot) {
    std::unique_lock lock(mutex_);
    return take(lock, changed_, open_, slots_, block, slot);
}

CK_RV EventFeed::waitToken(bool block, TokenEvent& event) {
    std::unique_lock lock(mutex_);
    return take(lock, changed_, open_, events_, block, event);
}

bool EventFeed::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    if (!open_)
        return false;
    // Events wake the waiters too; only a close ends the pause early.
    changed_.wait_for(lock, duration, [this] { return !open_; });
    return open_;
}

} // namespace cv5::bridge
