// The bridge's event feed: what the token monitor and the calls through the bridge saw, kept for the two
// ways a caller asks (C_WaitForSlotEvent and aux entry 3). Both wait without spinning and end at
// C_Finalize.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "pkcs11/pkcs11.h"

namespace cv5::bridge {

struct TokenEvent {
    CK_SLOT_ID slot = 0; // the bridge's slot id
    std::uint32_t code = 0;
    std::uint32_t param = 0;
};

class EventFeed {
public:
    // Starts accepting events (C_Initialize).
    void open();
    // Ends every wait with CKR_CRYPTOKI_NOT_INITIALIZED and drops what is queued (C_Finalize).
    void close();

    // Insertion and removal also mark the slot for C_WaitForSlotEvent. A consumer that never asks
    // loses the oldest events beyond a bound, never memory.
    void post(const TokenEvent& event);

    // C_WaitForSlotEvent: CKR_OK with the slot, CKR_NO_EVENT (don't block), or CKR_CRYPTOKI_NOT_INITIALIZED.
    CK_RV waitSlot(bool block, CK_SLOT_ID& slot);
    // Aux entry 3: CKR_OK with one event, CKR_NO_EVENT (don't block), or CKR_CRYPTOKI_NOT_INITIALIZED.
    CK_RV waitToken(bool block, TokenEvent& event);

    // Sleeps until the time passes or the feed closes; false when it closed. The monitor's pause.
    bool pause(std::chrono::milliseconds duration);

private:
    static constexpr std::size_t kBound = 1024;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::deque<CK_SLOT_ID> slots_;
    std::deque<TokenEvent> events_;
};

} // namespace cv5::bridge
