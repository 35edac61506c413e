// The bridge's state: its target module, the slot ids it shows its callers, the sessions they hold, the
// event feed and the token monitor. One instance per process, reached by the exported functions.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/events.h"
#include "bridge/token_view.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/pkcs11.h"

namespace cv5::bridge {

// Callers see small slot ids (1, 2, ...) in the order the target first listed its slots: the daemon's
// event word keeps 16 bits of a slot id, and standard modules number slots as they like. A target slot
// keeps its id for the life of the process, also across re-initialisations of the target.
class SlotIds {
public:
    static constexpr std::size_t kMax = 256;
    // 0 when the table is full (the slot is then not shown).
    CK_SLOT_ID toCaller(CK_SLOT_ID target);
    std::optional<CK_SLOT_ID> toTarget(CK_SLOT_ID caller) const {
        const std::size_t n = count_.load(std::memory_order_acquire);
        if (caller == 0 || caller > n)
            return std::nullopt;
        return targets_[caller - 1];
    }

private:
    std::array<CK_SLOT_ID, kMax> targets_{};
    std::atomic<std::size_t> count_{0};
    std::mutex addMutex_;
};

class Bridge {
public:
    static Bridge& instance();

    CK_RV initialize(CK_VOID_PTR args);
    CK_RV finalize(CK_VOID_PTR reserved);

    // Holds the target steady for one forwarded call (a re-initialisation waits for it).
    class Gate {
    public:
        explicit Gate(Bridge& b) : lock_(b.gate_), target_(b.target_) {}
        explicit operator bool() const { return target_ != nullptr; }
        CK_FUNCTION_LIST* operator->() const { return target_; }
        CK_FUNCTION_LIST* get() const { return target_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        CK_FUNCTION_LIST* target_;
    };

    bool isInitialised() const { return initialised_; }
    SlotIds& slots() { return slots_; }
    EventFeed& feed() { return feed_; }

    // Sessions opened through the bridge: their slot, and whether a search of theirs finds nothing.
    void sessionOpened(CK_SESSION_HANDLE session, CK_SLOT_ID callerSlot);
    void sessionClosed(CK_SESSION_HANDLE session);
    void slotSessionsClosed(CK_SLOT_ID callerSlot);
    std::optional<CK_SLOT_ID> sessionSlot(CK_SESSION_HANDLE session);
    void setEmptySearch(CK_SESSION_HANDLE session, bool empty);
    bool isEmptySearch(CK_SESSION_HANDLE session);

    // Objects created or destroyed through the bridge: an event now, and the monitor's view follows so
    // that its next comparison does not report them again.
    void objectCreated(const Gate& gate, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    void objectDestroyed(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

    // Slots whose token the monitor saw uninitialised or absent first, in the target's order otherwise:
    // both programs take the last slot with a token, which is then a usable one.
    std::vector<CK_SLOT_ID> initialisedLast(std::vector<CK_SLOT_ID> targets);

    // Aux entry 2.
    CK_RV pinTries(CK_SLOT_ID callerSlot, CK_BYTE* record);
    // C_InitToken, with its busy events; the monitor's session on the token is closed first.
    CK_RV initToken(CK_SLOT_ID callerSlot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label);

    // The monitor's pace: at most this often while a token is present (an idle daemon wakes under twice
    // a second). A polled target with no initialised token and no open session is re-initialised before
    // each poll, so that it shows tokens made by other processes.
    static constexpr std::chrono::milliseconds kPollInterval{750};

private:
    Bridge() = default;
    void monitorLoop();
    bool waitForTargetEvent();
    void pollLocked(bool recheckContent);
    TokenView viewLocked(CK_SLOT_ID target, const TokenView& before, bool recheckContent);
    // The monitor keeps one session open on every token it sees: modules such as SoftHSM2 renumber a
    // token's objects whenever its last session closes, and callers keep handles between sessions.
    CK_SESSION_HANDLE monitorSession(CK_SLOT_ID target, bool reopen);
    void closeMonitorSession(CK_SLOT_ID target);
    bool reinitialiseLocked();
    CK_RV initializeTargetLocked();

    std::shared_mutex gate_;
    CK_FUNCTION_LIST* target_ = nullptr; // null while not initialised or while the target is down
    std::atomic<bool> initialised_{false};
    pkcs11::ModuleLoader loader_;
    CK_FUNCTION_LIST* targetList_ = nullptr;
    CK_C_INITIALIZE_ARGS targetArgs_{};
    bool blockingTarget_ = false;
    std::thread monitor_;

    std::map<CK_SLOT_ID, CK_SESSION_HANDLE> monitorSessions_; // by target slot; under the gate
    SlotIds slots_;
    EventFeed feed_;

    std::mutex sessionsMutex_;
    struct SessionInfo {
        CK_SLOT_ID slot = 0;
        bool emptySearch = false;
    };
    std::unordered_map<CK_SESSION_HANDLE, SessionInfo> sessions_;
    std::atomic<int> emptySearches_{0};

    std::mutex viewsMutex_;
    std::map<CK_SLOT_ID, TokenView> views_; // by target slot id
    // What the calls through the bridge changed while the monitor searched.
    struct JournalEntry {
        CK_SLOT_ID target;
        CertSeen cert;
        bool created;
    };
    std::vector<JournalEntry> journal_;
    void recordLocked(CK_SLOT_ID target, const CertSeen& cert, bool created);
};

} // namespace cv5::bridge
