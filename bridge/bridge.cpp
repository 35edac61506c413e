/*
 * Loads a target PKCS#11 module named in the product registry, forwards callers' calls to it and
 * watches its tokens from a monitor thread. initialize loads and initialises the target, takes a
 * first poll to set the starting views, opens the event feed and starts the monitor. finalize
 * finalises the target, which also ends a blocking wait in it, then closes the feed, joins the
 * monitor and unloads. The gate_ mutex is held shared for forwarded calls and polls, and
 * exclusively for set-up, shutdown, token initialisation and re-initialisation. Session records
 * live under sessionsMutex_, and per-slot token views plus a journal of object changes made
 * through the bridge live under viewsMutex_. Each poll compares old and new views to post token
 * events.
 */
#include "bridge/bridge.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bridge/mapping.h"
#include "pkcs11/vendor.h"

namespace cv5::bridge {

// Declared here so initialize can fetch the bridge's own list and compare it with the loaded
// target's.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// ---- slot ids ------------------------------------------------------------------------------------------

CK_SLOT_ID SlotIds::toCaller(CK_SLOT_ID target) {
    // Linear search over the first n published entries. Caller ids are one-based, so index 2 gives
    // id 3, and 0 means not found.
    auto find = [&](std::size_t n) -> CK_SLOT_ID {
        for (std::size_t i = 0; i < n; ++i)
            if (targets_[i] == target)
                return i + 1;
        return 0;
    };
    // Lock-free fast path: the acquire load pairs with the release store below, so every counted
    // entry is already fully written.
    if (CK_SLOT_ID id = find(count_.load(std::memory_order_acquire)))
        return id;
    // On a miss, take the add mutex and search again, since another thread may have added the same
    // target since the first search; without the recheck one target slot could get two caller ids.
    std::lock_guard lock(addMutex_);
    const std::size_t n = count_.load(std::memory_order_relaxed);
    if (CK_SLOT_ID id = find(n))
        return id;
    // The table is full: the slot gets no caller id. With kMax at 256, the 257th distinct target
    // slot is never shown.
    if (n == kMax)
        return 0;
    // The entry is written before the new count is published, so a reader never sees a count that
    // covers an unset entry.
    targets_[n] = target;
    count_.store(n + 1, std::memory_order_release);
    return n + 1;
}

// ---- life cycle ----------------------------------------------------------------------------------------

Bridge& Bridge::instance() {
    static Bridge* bridge = new Bridge; // never destroyed: a caller's thread may still wait in it at exit
    return *bridge;
}

// Initialises the target with the arguments saved by initialize, and publishes the list as target_
// only on success, so forwarded calls see no target while it is down. Callers hold the gate
// exclusively.
CK_RV Bridge::initializeTargetLocked() {
    const CK_RV rv = targetList_->C_Initialize(&targetArgs_);
    if (rv != CKR_OK)
        return rv;
    target_ = targetList_;
    return CKR_OK;
}

// Held exclusively for the whole set-up, so no forwarded call or poll can run against a
// half-loaded target.
CK_RV Bridge::initialize(CK_VOID_PTR args) {
    std::unique_lock lock(gate_);
    if (initialised_)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // A null args is accepted; a non-null pReserved is refused before anything is loaded.
    const auto* callerArgs = static_cast<const CK_C_INITIALIZE_ARGS*>(args);
    if (callerArgs && callerArgs->pReserved)
        return CKR_ARGUMENTS_BAD;

    // The target's path comes from the registry value BridgeTarget and must start with a slash; a
    // relative path is refused.
    const auto path = pkcs11::productRegistryText("BridgeTarget");
    if (!path || path->empty() || path->front() != '/')
        return CKR_GENERAL_ERROR; // no target, or not an absolute path
    // Any failure while loading or fetching the list unloads again and fails with
    // CKR_GENERAL_ERROR.
    if (!loader_.openLibrary(*path) || !loader_.takeFunctionList()) {
        loader_.unload();
        return CKR_GENERAL_ERROR;
    }
    CK_FUNCTION_LIST* own = nullptr;
    C_GetFunctionList(&own);
    // Both the list pointer and its C_Initialize entry are compared with the bridge's own, so a
    // target resolving to this same library by either route is refused rather than forwarding to
    // itself.
    if (loader_.functions() == own || loader_.functions()->C_Initialize == own->C_Initialize) {
        loader_.unload(); // the bridge named as its own target
        return CKR_GENERAL_ERROR;
    }
    // targetList_ stays set while target_ is null, so re-initialisation and the blocking wait can
    // still reach the library.
    targetList_ = loader_.functions();
    // The bridge calls its target from its monitor thread too, so the target must lock for itself.
    targetArgs_ = callerArgs ? *callerArgs : CK_C_INITIALIZE_ARGS{};
    // When the caller supplies no mutex functions, the OS-locking flag is added; for example,
    // flags 0 become CKF_OS_LOCKING_OK.
    if (!targetArgs_.CreateMutex)
        targetArgs_.flags |= CKF_OS_LOCKING_OK;
    const CK_RV rv = initializeTargetLocked();
    // On failure the bridge is left uninitialised, with no list and nothing loaded, so initialize
    // can be called again.
    if (rv != CKR_OK) {
        targetList_ = nullptr;
        loader_.unload();
        return rv;
    }
    // This must be true before the monitor thread starts, because its loop runs only while it is.
    initialised_ = true;
    {
        // Views from an earlier initialisation are dropped, so the first poll compares against
        // empty views. Caller slot ids persist.
        std::lock_guard views(viewsMutex_);
        views_.clear();
    }
    // Tokens present now are the starting point: the feed opens after them, so they raise no events.
    pollLocked(true);
    feed_.open();
    // The target's own blocking wait first; a target that answers it with anything but an event is polled.
    blockingTarget_ = true;
    // The thread captures this. The instance is never destroyed, and finalize joins the thread
    // before unloading.
    monitor_ = std::thread([this] { monitorLoop(); });
    return CKR_OK;
}

CK_RV Bridge::finalize(CK_VOID_PTR reserved) {
    // A non-null reserved is refused before any lock is taken.
    if (reserved)
        return CKR_ARGUMENTS_BAD;
    {
        std::unique_lock lock(gate_);
        if (!initialised_)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        // Cleared under the exclusive gate, so the monitor, which checks it after each wait and
        // under the gate, stops at its next check.
        initialised_ = false;
        // Also ends the monitor's blocking wait in the target.
        if (target_)
            target_->C_Finalize(nullptr);
        target_ = nullptr;
        // The monitor's sessions are only forgotten, because the target has just been finalised.
        monitorSessions_.clear();
    }
    // The gate is released before the join: the monitor may be waiting for the gate, so joining
    // while holding it exclusively would deadlock.
    feed_.close();
    if (monitor_.joinable())
        monitor_.join();
    // The gate is retaken to unload the library only after the monitor thread has ended.
    std::unique_lock lock(gate_);
    targetList_ = nullptr;
    loader_.unload();
    {
        // Session records and the empty-search count start from zero for the next initialize.
        std::lock_guard sessions(sessionsMutex_);
        sessions_.clear();
        emptySearches_ = 0;
    }
    return CKR_OK;
}

// ---- sessions ------------------------------------------------------------------------------------------

void Bridge::sessionOpened(CK_SESSION_HANDLE session, CK_SLOT_ID callerSlot) {
    std::lock_guard lock(sessionsMutex_);
    // Keyed by the target's handle but storing the caller's slot id, so slotSessionsClosed can
    // match the id callers pass to C_CloseAllSessions.
    sessions_[session] = {callerSlot, false};
}

void Bridge::sessionClosed(CK_SESSION_HANDLE session) {
    std::lock_guard lock(sessionsMutex_);
    auto it = sessions_.find(session);
    // Unknown handles are ignored. Erasing a record with a pending empty search lowers the count
    // that isEmptySearch's fast path reads.
    if (it == sessions_.end())
        return;
    if (it->second.emptySearch)
        --emptySearches_;
    sessions_.erase(it);
}

void Bridge::slotSessionsClosed(CK_SLOT_ID callerSlot) {
    std::lock_guard lock(sessionsMutex_);
    // Erases every record of the caller slot and keeps emptySearches_ equal to the number of
    // flagged records left.
    std::erase_if(sessions_, [&](const auto& entry) {
        if (entry.second.slot != callerSlot)
            return false;
        if (entry.second.emptySearch)
            --emptySearches_;
        return true;
    });
}

std::optional<CK_SLOT_ID> Bridge::sessionSlot(CK_SESSION_HANDLE session) {
    std::lock_guard lock(sessionsMutex_);
    auto it = sessions_.find(session);
    // A session not opened through the bridge gives nullopt, so it raises no object events and
    // cannot be flagged as an empty search.
    if (it == sessions_.end())
        return std::nullopt;
    return it->second.slot;
}

void Bridge::setEmptySearch(CK_SESSION_HANDLE session, bool empty) {
    std::lock_guard lock(sessionsMutex_);
    auto it = sessions_.find(session);
    // The count changes only on a real change of the flag, so setting true twice counts once;
    // unknown sessions are ignored.
    if (it == sessions_.end() || it->second.emptySearch == empty)
        return;
    it->second.emptySearch = empty;
    emptySearches_ += empty ? 1 : -1;
}

bool Bridge::isEmptySearch(CK_SESSION_HANDLE session) {
    // A relaxed read of the count skips the mutex in the usual case where no session is flagged;
    // the map is consulted only when one is.
    if (emptySearches_.load(std::memory_order_relaxed) == 0)
        return false;
    std::lock_guard lock(sessionsMutex_);
    auto it = sessions_.find(session);
    return it != sessions_.end() && it->second.emptySearch;
}

// ---- objects -------------------------------------------------------------------------------------------

namespace {

// CKA_CLASS, CKA_TOKEN and the content digest of an object; false when they cannot be read.
bool readCertificate(CK_FUNCTION_LIST* t, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CertSeen& seen,
                     bool& isTokenCertificate) {
    // The first call reads only class and token flag into fixed buffers. A session object or
    // non-certificate returns true with isTokenCertificate false, so callers skip it without
    // treating it as a read failure.
    CK_OBJECT_CLASS cls = 0;
    CK_BBOOL onToken = CK_FALSE;
    CK_ATTRIBUTE head[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &onToken, sizeof onToken}};
    if (t->C_GetAttributeValue(session, object, head, 2) != CKR_OK)
        return false;
    isTokenCertificate = cls == CKO_CERTIFICATE && onToken;
    if (!isTokenCertificate)
        return true;
    // Two-call pattern: null pValue first returns both lengths, then buffers of those sizes are
    // filled by the second call.
    CK_ATTRIBUTE body[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
    if (t->C_GetAttributeValue(session, object, body, 2) != CKR_OK)
        return false;
    std::vector<std::uint8_t> value(body[0].ulValueLen), id(body[1].ulValueLen);
    body[0].pValue = value.data();
    body[1].pValue = id.data();
    if (t->C_GetAttributeValue(session, object, body, 2) != CKR_OK)
        return false;
    seen.handle = object;
    // The content is derived from both CKA_VALUE and CKA_ID: the value is digested first, and its
    // result is passed into the digest of the id.
    seen.content = digest(id.data(), id.size(), digest(value.data(), value.size()));
    return true;
}

} // namespace

// Replaces any entry with the same handle, appends it again only for a creation, and journals the
// change so a poll running meanwhile can replay it. For example, destroying handle 7 removes 7 and
// journals {target, 7, false}. The caller holds viewsMutex_.
void Bridge::recordLocked(CK_SLOT_ID target, const CertSeen& cert, bool created) {
    auto& list = views_[target].certificates;
    std::erase_if(list, [&](const CertSeen& c) { return c.handle == cert.handle; });
    if (created)
        list.push_back(cert);
    journal_.push_back({target, cert, created});
}

void Bridge::objectCreated(const Gate& gate, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    const auto slot = sessionSlot(session);
    // The certificate is read through the caller's gate, still held shared, so the target cannot
    // be re-initialised between the create and this read.
    if (!slot)
        return;
    CertSeen seen;
    bool isCertificate = false;
    // Only token certificates enter the view, but any created object gets an event carrying its
    // handle.
    if (readCertificate(gate.get(), session, object, seen, isCertificate) && isCertificate) {
        if (auto target = slots_.toTarget(*slot)) {
            std::lock_guard lock(viewsMutex_);
            recordLocked(*target, seen, true);
        }
    }
    // The handle is narrowed to 32 bits for the event's parameter.
    feed_.post({*slot, CV5_EVENT_OBJECT_CREATED, static_cast<std::uint32_t>(object)});
}

void Bridge::objectDestroyed(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    const auto slot = sessionSlot(session);
    if (!slot)
        return;
    // Nothing is read from the target. The handle is recorded as gone with empty content, which is
    // a no-op on the list if it was never a certificate.
    if (auto target = slots_.toTarget(*slot)) {
        std::lock_guard lock(viewsMutex_);
        CertSeen gone;
        gone.handle = object;
        recordLocked(*target, gone, false);
    }
    feed_.post({*slot, CV5_EVENT_OBJECT_DESTROYED, static_cast<std::uint32_t>(object)});
}

CK_RV Bridge::pinTries(CK_SLOT_ID callerSlot, CK_BYTE* record) {
    if (!record)
        return CKR_ARGUMENTS_BAD;
    // Reads the token's flags under a shared gate and hands them to pinTriesFromFlags, which
    // writes the caller's record.
    Gate gate(*this);
    if (!gate)
        return initialised_ ? CKR_DEVICE_ERROR : CKR_CRYPTOKI_NOT_INITIALIZED;
    const auto target = slots_.toTarget(callerSlot);
    if (!target)
        return CKR_SLOT_ID_INVALID;
    CK_TOKEN_INFO info{};
    const CK_RV rv = gate->C_GetTokenInfo(*target, &info);
    if (rv != CKR_OK)
        return rv;
    pinTriesFromFlags(info.flags, record);
    return CKR_OK;
}

// ---- the token monitor ---------------------------------------------------------------------------------

TokenView Bridge::viewLocked(CK_SLOT_ID target, const TokenView& before, bool recheckContent) {
    // Early returns give this view as built: empty identity and no certificates.
    TokenView view;
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO info{};
    if (target_->C_GetSlotInfo(target, &slotInfo) != CKR_OK || !(slotInfo.flags & CKF_TOKEN_PRESENT) ||
        target_->C_GetTokenInfo(target, &info) != CKR_OK)
        return view;
    // The identity is label, model and serial at their full fixed widths, padding included, so a
    // token replaced by one with another serial compares unequal.
    view.identity.assign(reinterpret_cast<const char*>(info.label), sizeof info.label);
    view.identity.append(reinterpret_cast<const char*>(info.model), sizeof info.model);
    view.identity.append(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    // A token that is not initialised has nothing to register and nobody to log in: it raises no events
    // (SoftHSM2 always shows one such token in a free slot).
    if (!(info.flags & CKF_TOKEN_INITIALIZED)) {
        view.identity.clear();
        return view;
    }
    // A token whose objects cannot be searched any more (deleted behind the module's back) is gone.
    CK_SESSION_HANDLE session = monitorSession(target, false);
    if (session == CK_INVALID_HANDLE)
        return view;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &onToken, sizeof onToken}};
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_RV rv = target_->C_FindObjectsInit(session, search, 2);
    // A stale monitor session is replaced once and the search retried. If reopening fails, the
    // original error stays in rv.
    if (rv == CKR_SESSION_HANDLE_INVALID ||
        rv == CKR_SESSION_CLOSED) { // closed by a caller's C_CloseAllSessions
        session = monitorSession(target, true);
        rv = session == CK_INVALID_HANDLE ? rv : target_->C_FindObjectsInit(session, search, 2);
    }
    bool ok = rv == CKR_OK;
    // Collects handles 32 at a time until a call returns none; for example, 70 certificates take
    // batches of 32, 32, 6 and then 0.
    while (ok) {
        CK_OBJECT_HANDLE batch[32];
        CK_ULONG n = 0;
        ok = target_->C_FindObjects(session, batch, 32, &n) == CKR_OK;
        if (!ok || n == 0)
            break;
        handles.insert(handles.end(), batch, batch + n);
    }
    // Finalised only after a clean search; a failed C_FindObjects leaves ok false.
    if (ok)
        ok = target_->C_FindObjectsFinal(session) == CKR_OK;
    // A certificate already in the previous view keeps its stored content unless recheckContent is
    // set, saving attribute reads each poll. New handles, or all handles on a recheck, are read
    // afresh, and unreadable ones are dropped.
    for (CK_OBJECT_HANDLE h : handles) {
        if (!ok)
            break;
        auto known = std::find_if(before.certificates.begin(), before.certificates.end(),
                                  [h](const CertSeen& c) { return c.handle == h; });
        if (known != before.certificates.end() && !recheckContent) {
            view.certificates.push_back(*known);
            continue;
        }
        CertSeen seen;
        bool isCertificate = false;
        if (readCertificate(target_, session, h, seen, isCertificate) && isCertificate)
            view.certificates.push_back(seen);
    }
    // Present only when the whole search succeeded. A failed search yields no certificates and
    // closes the session, so the next poll opens a fresh one.
    view.present = ok;
    if (!ok) {
        view.certificates.clear();
        closeMonitorSession(target);
    }
    return view;
}

CK_SESSION_HANDLE Bridge::monitorSession(CK_SLOT_ID target, bool reopen) {
    auto it = monitorSessions_.find(target);
    // Returns the cached session unless reopen is set. A reopen forgets the old handle without
    // closing it, since the target has already reported it invalid or closed.
    if (it != monitorSessions_.end() && !reopen)
        return it->second;
    if (it != monitorSessions_.end())
        monitorSessions_.erase(it);
    // Read/write, so that it never stands in the way of an SO login.
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // On failure nothing is cached, so the next poll tries to open again.
    if (target_->C_OpenSession(target, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
        CKR_OK)
        return CK_INVALID_HANDLE;
    monitorSessions_[target] = session;
    return session;
}

void Bridge::closeMonitorSession(CK_SLOT_ID target) {
    auto it = monitorSessions_.find(target);
    if (it == monitorSessions_.end())
        return;
    // Closed through target_ only while it is set; with the target down the handle is only
    // forgotten.
    if (target_)
        target_->C_CloseSession(it->second);
    monitorSessions_.erase(it);
}

CK_RV Bridge::initToken(CK_SLOT_ID callerSlot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
    // Exclusive gate: no forwarded call or poll runs during C_InitToken, so the monitor cannot
    // reopen its session on the token before the call returns.
    std::unique_lock lock(gate_);
    if (!target_)
        return initialised_ ? CKR_DEVICE_ERROR : CKR_CRYPTOKI_NOT_INITIALIZED;
    const auto target = slots_.toTarget(callerSlot);
    if (!target)
        return CKR_SLOT_ID_INVALID;
    // A token is initialised only with no session open on it: the monitor's goes first.
    closeMonitorSession(*target);
    // Begin and end events carry the caller's slot id, and the end event tells success from
    // failure by rv.
    feed_.post({callerSlot, CV5_EVENT_INIT_BEGIN, 0});
    const CK_RV rv = target_->C_InitToken(*target, pin, pinLen, label);
    feed_.post({callerSlot, rv == CKR_OK ? CV5_EVENT_INIT_DONE : CV5_EVENT_INIT_FAILED, 0});
    return rv;
}

void Bridge::pollLocked(bool recheckContent) {
    if (!target_)
        return;
    std::vector<CK_SLOT_ID> ids;
    CK_ULONG count = 0;
    // Two-call slot list covering all slots, with or without a token. A failed second call empties
    // the list, and a smaller count trims it; a failed first call also gives no slots, so every
    // slot in the old views then counts as tokenless.
    if (target_->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK) {
        ids.resize(count);
        if (target_->C_GetSlotList(CK_FALSE, ids.data(), &count) != CKR_OK)
            count = 0;
        ids.resize(std::min<CK_ULONG>(count, ids.size()));
    }
    for (CK_SLOT_ID id : ids)
        slots_.toCaller(id); // callers' ids follow the target's order
    std::map<CK_SLOT_ID, TokenView> before;
    {
        std::lock_guard lock(viewsMutex_);
        // Views are copied and the journal cleared under viewsMutex_, and the search then runs
        // without it. Calls through the bridge can record objects meanwhile, and the journal holds
        // exactly the changes made during the search.
        before = views_;
        journal_.clear();
    }
    std::map<CK_SLOT_ID, TokenView> now;
    for (CK_SLOT_ID id : ids)
        now[id] = viewLocked(id, before[id], recheckContent);
    // Slots the target no longer lists have no token.
    for (const auto& [id, view] : before)
        now.try_emplace(id);

    // Replay, comparison and assignment all happen under one lock, so no bridge-made change falls
    // between them.
    std::lock_guard lock(viewsMutex_);
    for (auto& [id, view] : now) {
        // Objects created or destroyed through the bridge while this poll searched were announced
        // already: the search may or may not have seen them, so they count as the bridge recorded them.
        const TokenView& last = views_[id];
        // Replay applies only when the same token is still present; a removed or swapped token
        // takes the search result alone. For example, handle 9 created through the bridge after
        // the search ended is added, and handle 4 destroyed is removed, in journal order.
        if (view.present && view.identity == last.identity) {
            for (const JournalEntry& j : journal_) {
                if (j.target != id)
                    continue;
                std::erase_if(view.certificates,
                              [&](const CertSeen& c) { return c.handle == j.cert.handle; });
                if (j.created)
                    view.certificates.push_back(j.cert);
            }
        }
        const CK_SLOT_ID caller = slots_.toCaller(id);
        // A slot beyond the caller id table gets 0 and posts no events, though its view is still
        // kept.
        if (caller != 0)
            for (const TokenEvent& e : compareViews(caller, last, view))
                feed_.post(e);
    }
    // The merged views become the baseline for the next comparison, and the journal is cleared
    // because its entries are now in them.
    views_ = std::move(now);
    journal_.clear();
}

std::vector<CK_SLOT_ID> Bridge::initialisedLast(std::vector<CK_SLOT_ID> targets) {
    std::lock_guard lock(viewsMutex_);
    // Slots whose view exists and has no present token move to the front in stable order, while
    // slots never viewed count as having one. For example, targets [5, 6, 7] with 6 absent give
    // [6, 5, 7].
    std::stable_partition(targets.begin(), targets.end(), [this](CK_SLOT_ID id) {
        auto it = views_.find(id);
        return it != views_.end() && !it->second.present;
    });
    return targets;
}

bool Bridge::reinitialiseLocked() {
    // Finalises and initialises again with the saved arguments. The monitor's sessions died with
    // the finalise, and a failed initialise leaves target_ null, so forwarded calls get
    // CKR_DEVICE_ERROR and the next cycle retries.
    targetList_->C_Finalize(nullptr);
    target_ = nullptr;
    monitorSessions_.clear();
    return initializeTargetLocked() == CKR_OK;
}

bool Bridge::waitForTargetEvent() {
    // No gate while blocked: C_Finalize ends this wait through the target.
    CK_SLOT_ID slot = 0;
    // Blocks in the target with flags 0 and without the gate, so finalize's C_Finalize can run and
    // end this wait.
    const CK_RV rv = targetList_->C_WaitForSlotEvent(0, &slot, nullptr);
    // A cleared initialised_ or a target already finalised means finalize is under way, so the
    // monitor ends.
    if (!initialised_ || rv == CKR_CRYPTOKI_NOT_INITIALIZED)
        return false;
    if (rv != CKR_OK) {
        // Any other error, such as CKR_FUNCTION_NOT_SUPPORTED, switches to timed polling until the
        // next initialize sets the flag again.
        blockingTarget_ = false; // a target that cannot block is polled from now on
        return true;
    }
    // An event leads to one poll under the shared gate, after rechecking initialised_, since
    // finalize may have begun during the wait.
    std::shared_lock lock(gate_);
    if (initialised_)
        pollLocked(false);
    return true;
}

void Bridge::monitorLoop() {
    while (initialised_) {
        if (blockingTarget_) {
            if (!waitForTargetEvent())
                return;
            continue;
        }
        // In polling mode the monitor waits up to kPollInterval on the feed; false from pause ends
        // the loop.
        if (!feed_.pause(kPollInterval))
            return;
        bool reinitialised = false;
        {
            // Exclusive gate for the idle check and re-initialisation, so no forwarded call sees
            // the target between C_Finalize and C_Initialize.
            std::unique_lock lock(gate_);
            if (!initialised_)
                return;
            // Re-initialising closes every session and may renumber every object, so only a target
            // with no session open through the bridge and no initialised token is re-initialised.
            bool idle = false;
            {
                std::lock_guard sessions(sessionsMutex_);
                idle = sessions_.empty();
            }
            if (idle) {
                std::lock_guard views(viewsMutex_);
                idle = std::none_of(views_.begin(), views_.end(),
                                    [](const auto& v) { return v.second.present; });
            }
            // A null target_, left by a failed re-initialisation, is retried every cycle, even
            // with sessions open.
            if (idle || !target_)
                reinitialised = reinitialiseLocked();
        }
        // After a re-initialisation, the poll rereads every certificate, since handles may have
        // been renumbered.
        std::shared_lock lock(gate_);
        if (!initialised_)
            return;
        pollLocked(reinitialised);
    }
}

} // namespace cv5::bridge
