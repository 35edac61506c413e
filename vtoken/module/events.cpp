// Slot events, and the aux table: token label, PIN tries, token events.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "vtoken/core/token_ops.h"
#include "vtoken/module/module.h"
#include "vtoken/module/waker.h"

namespace cv5::vtoken {

namespace {

// Without an inotify watch (a file system without it) the journal is polled; with one, a long fallback
// keeps an idle waiter from waking the process several times a second.
constexpr int kPollMs = 250;
constexpr int kWatchedFallbackMs = 60000;

bool isSlotEvent(uint32_t code) {
    return code == CV5_EVENT_TOKEN_INSERTED || code == CV5_EVENT_TOKEN_REMOVED;
}

} // namespace

CK_RV Module::waitForEvent(bool slotEventsOnly, CK_SLOT_ID* slot, uint32_t* code, uint32_t* param) {
    uint64_t instance = 0;
    std::shared_ptr<Waker> waker;
    std::unique_ptr<JournalWatch> watch;
    {
        // Watch first, then look: a record appended in between still wakes us.
        std::lock_guard<std::mutex> guard(mutex_);
        if (!initialized_)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        instance = instance_;
        waker = waker_;
        if (idleWatches_.empty()) {
            watch = std::make_unique<JournalWatch>(store_->journal().path());
        } else {
            watch = std::move(idleWatches_.back());
            idleWatches_.pop_back();
        }
    }
    // A watch kept from an earlier wait may be on the journal of a folder since made again.
    watch->follow();
    // Hands the watch back for the next wait of the same initialisation.
    auto keepWatch = [&] {
        if (initialized_ && instance_ == instance)
            idleWatches_.push_back(std::move(watch));
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(mutex_);
            if (!initialized_ || instance_ != instance) {
                guard.unlock();
                watch.reset(); // closing waits for the kernel: never under the mutex
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            }
            Event e;
            if (nextEventLocked(slotEventsOnly, e)) {
                *slot = e.slot;
                if (code)
                    *code = e.code;
                if (param)
                    *param = e.param;
                keepWatch();
                return CKR_OK;
            }
        }
        // Never hold the mutex here: other threads keep using the module.
        std::array<pollfd, 2> fds{pollfd{watch->fd(), POLLIN, 0}, pollfd{waker->fd(), POLLIN, 0}};
        poll(fds.data(), fds.size(), watch->watching() ? kWatchedFallbackMs : kPollMs);
        watch->drain();
        watch->follow();
    }
}

bool Module::nextEventLocked(bool slotEventsOnly, Event& event) {
    // The folder may have been removed and made again with no other call of this process since: its
    // new journal is the one to read. While it is missing the old journal gives nothing new.
    store_->checkFolder();
    JournalCursor& cursor = slotEventsOnly ? slotCursor_ : auxCursor_;
    for (;;) {
        auto events = store_->journal().read(cursor, 1);
        if (events.empty())
            return false;
        if (slotEventsOnly && !isSlotEvent(events.front().code))
            continue;
        event = events.front();
        return true;
    }
}

CK_RV Module::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved) {
    if (!slot || reserved)
        return CKR_ARGUMENTS_BAD;
    if (flags & CKF_DONT_BLOCK) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!initialized_)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        Event e;
        if (!nextEventLocked(true, e))
            return CKR_NO_EVENT;
        *slot = e.slot;
        return CKR_OK;
    }
    return waitForEvent(true, slot, nullptr, nullptr);
}

CK_RV Module::auxWaitForTokenEvent(CK_FLAGS flags, CK_SLOT_ID* slot, uint32_t* code, uint32_t* param,
                                   CK_VOID_PTR reserved) {
    (void)flags; // always 0: the wait blocks
    if (!slot || !code || !param || reserved)
        return CKR_ARGUMENTS_BAD;
    return waitForEvent(false, slot, code, param);
}

CK_RV Module::auxSetTokenLabel(uint32_t slot, CK_ULONG mode, CK_VOID_PTR reserved, CK_ULONG reservedLen,
                               const char* label) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Token* token = nullptr;
    if (CK_RV rv = tokenInSlotLocked(slot, token); rv != CKR_OK)
        return rv;
    if (mode != 1 || reserved || reservedLen != 0 || !label)
        return CKR_ARGUMENTS_BAD;
    const size_t len = strnlen(label, 33);
    if (len > 32)
        return CKR_ARGUMENTS_BAD;
    const std::string serial = token->serial;
    const std::string newLabel = normalizeLabel(std::string_view(label, len));
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findSerial(serial);
        if (!t || t->slot != slot)
            return CKR_TOKEN_NOT_PRESENT;
        t->label = newLabel;
        return CKR_OK;
    });
    refreshLocked();
    return rv;
}

CK_RV Module::auxGetPinTries(uint32_t slot, CK_BYTE* record) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Token* token = nullptr;
    if (CK_RV rv = tokenInSlotLocked(slot, token); rv != CKR_OK)
        return rv;
    if (!record)
        return CKR_ARGUMENTS_BAD;
    // Callers give at least 4 bytes: SO maximum, SO left, user maximum, user left.
    record[0] = static_cast<CK_BYTE>(token->so.maxTries);
    record[CV5_TRIES_SO_BYTE] = static_cast<CK_BYTE>(token->so.triesLeft);
    record[2] = static_cast<CK_BYTE>(token->user.maxTries);
    record[CV5_TRIES_USER_BYTE] = static_cast<CK_BYTE>(token->user.triesLeft);
    return CKR_OK;
}

} // namespace cv5::vtoken
