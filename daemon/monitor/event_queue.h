// The queue of object events for the event worker: items under a lock, and two auto-reset events,
// "not empty" and "stop".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "pkcs11/pkcs11.h"

namespace cv5::daemon {

struct TokenEventItem {
    CK_SLOT_ID slot = 0;
    std::uint32_t code = 0;
    std::uint32_t param = 0;
};

class CEventQueue {
public:
    enum class Signal { NotEmpty, Stop };

    // Appends the item and sets "not empty".
    void push(const TokenEventItem& item);
    // Removes and returns the first item.
    std::optional<TokenEventItem> take();
    bool empty() const;
    // Sets "stop".
    void signalStop();
    // Waits without limit until one of the two events is set and resets the one it returns ("stop"
    // wins when both are set).
    Signal wait();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<TokenEventItem> items_;
    bool notEmpty_ = false;
    bool stop_ = false;
};

} // namespace cv5::daemon
