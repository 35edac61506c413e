/*
 * A mutex-guarded FIFO with two flags that act as auto-reset events. push sets notEmpty_,
 * signalStop sets stop_, and wait blocks on the single condition variable until either flag is
 * set. One wake-up can cover several pushes, so the consumer drains the queue with take rather
 * than taking one item per wait.
 */
#include "daemon/monitor/event_queue.h"

namespace cv5::daemon {

void CEventQueue::push(const TokenEventItem& item) {
    std::lock_guard lock(mutex_);
    items_.push_back(item);
    notEmpty_ = true;
    cv_.notify_all();
}

std::optional<TokenEventItem> CEventQueue::take() {
    std::lock_guard lock(mutex_);
    if (items_.empty())
        return std::nullopt;
    TokenEventItem item = items_.front();
    items_.pop_front();
    return item;
}

bool CEventQueue::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

void CEventQueue::signalStop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cv_.notify_all();
}

CEventQueue::Signal CEventQueue::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stop_ || notEmpty_; });
    if (stop_) {
        stop_ = false;
        return Signal::Stop;
    }
    notEmpty_ = false;
    return Signal::NotEmpty;
}

} // namespace cv5::daemon
