// Library start and end, slot and token information, mechanisms.
#include <cstring>
#include <ctime>
#include <filesystem>

#include "vtoken/core/token_ops.h"
#include "vtoken/module/module.h"
#include "vtoken/module/waker.h"

namespace cv5::vtoken {

namespace {

// Blank-padded into the manufacturer field of the library, slot and token information.
constexpr const char* kManufacturer = "Quillant";
// Reported as both the session limit and the read/write session limit in the token information.
constexpr CK_ULONG kMaxSessions = 64;

} // namespace

// Fills the whole field with spaces and then copies at most size bytes of text, with no
// terminating NUL, as fixed-size Cryptoki fields expect. For example, "CV5" in a 16-byte field
// becomes those 3 bytes followed by 13 spaces; longer text is cut at size.
void padField(CK_UTF8CHAR* field, size_t size, std::string_view text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

Module& Module::instance() {
    // Never destroyed: a thread may still be blocked in an event wait when the process exits.
    static Module* module = new Module;
    return *module;
}

// Clears the mark only when it belongs to this thread, so a mark another thread has just set
// survives.
void Module::callEnded() {
    Module& m = instance();
    std::lock_guard<std::mutex> guard(m.mutex_);
    if (m.lookedBy_ == std::this_thread::get_id())
        m.lookedBy_ = {};
}

// Finds the store to read: the module's own store when initialised, otherwise a cached one over
// the default directory. It reads the fault list, and only when some fault names this function
// does it run a write transaction in which takeFault decides the hit and code. When initialised,
// it also marks the state it read so the call's first refresh can reuse it.
bool Module::fault(const char* function, CK_RV& code) {
    std::shared_ptr<Store> store;
    bool initialised = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Clears a mark this thread may still hold, so only this check's own look can be reused.
        if (lookedBy_ == std::this_thread::get_id())
            lookedBy_ = {};
        if (store_) {
            // The copy keeps the store alive if C_Finalize resets store_ while the checks below
            // run without the mutex.
            store = store_;
            initialised = true;
        } else {
            // Before C_Initialize (or after C_Finalize) the tool's faults still apply.
            auto dir = defaultStateDir();
            // Only the tool makes faults, so a directory that has no state yet has none;
            // C_GetFunctionList alone must not create it.
            std::error_code ec;
            // The error_code overload keeps exists from throwing; any error counts as no state
            // file and so as no fault.
            if (dir.empty() || !std::filesystem::exists(dir / "state.bin", ec))
                return false;
            // A cached fault store is reused only while it covers the same directory; a different
            // directory gets a freshly opened store.
            if (!faultStore_ || faultStore_->dir() != dir) {
                auto fresh = std::make_shared<Store>(dir);
                // A folder that cannot be opened means no fault, so the call goes ahead and meets
                // the problem itself.
                if (fresh->open() != CKR_OK)
                    return false;
                faultStore_ = std::move(fresh);
            }
            store = faultStore_;
        }
    }
    std::vector<Fault> faults;
    if (initialised) {
        std::shared_ptr<const State> state;
        if (store->current(state) != CKR_OK)
            return false; // the call itself meets the failure and reports it
        std::lock_guard<std::mutex> guard(mutex_);
        // The look is marked only if store_ is still the store that was read; a C_Finalize or
        // C_Initialize in between would make it stale. lookedAt_ records which store it belongs
        // to, and refreshLocked compares it.
        if (store_ == store) {
            lookedBy_ = std::this_thread::get_id();
            lookedAt_ = store.get();
        }
        faults = state->faults;
    } else if (store->faults(faults) != CKR_OK) {
        // Only the fault list: before C_Initialize nothing else of the state is needed or kept.
        return false;
    }
    // A cheap check comes first. For example, if the only fault names "C_Sign", a call of
    // C_GetInfo returns false here without opening a write transaction.
    if (faults.empty())
        return false;
    bool hit = false;
    bool known = false;
    for (const auto& f : faults)
        known = known || f.function == function;
    if (!known)
        return false;
    // The update's return value is ignored: if the transaction fails before the lambda runs, hit
    // stays false and the call goes ahead.
    store->update([&](Transaction& tx) {
        hit = takeFault(tx.state, function, code);
        return CKR_OK;
    });
    {
        // The transaction decoded the whole state; a store used only for faults does not keep it.
        std::lock_guard<std::mutex> guard(mutex_);
        if (store == faultStore_)
            faultStore_.reset();
    }
    return hit;
}

// Checks the arguments before taking the mutex. pReserved must be null, and the four mutex
// callbacks must be given all together or not at all; for example, two of them gives 2 and returns
// CKR_ARGUMENTS_BAD.
CK_RV Module::initialize(CK_VOID_PTR args) {
    if (args) {
        auto* a = static_cast<CK_C_INITIALIZE_ARGS_PTR>(args);
        if (a->pReserved)
            return CKR_ARGUMENTS_BAD;
        const int given = (a->CreateMutex != nullptr) + (a->DestroyMutex != nullptr) +
                          (a->LockMutex != nullptr) + (a->UnlockMutex != nullptr);
        if (given != 0 && given != 4)
            return CKR_ARGUMENTS_BAD;
        // With or without callbacks the module locks with its own OS mutexes.
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // C_Initialize has no device codes: a state folder that cannot be used is a general error.
    auto usable = [](CK_RV rv) { return rv == CKR_HOST_MEMORY ? rv : CKR_GENERAL_ERROR; };
    auto store = std::make_shared<Store>(defaultStateDir());
    if (CK_RV rv = store->open(); rv != CKR_OK)
        return usable(rv);
    std::shared_ptr<const State> state;
    if (CK_RV rv = store->current(state); rv != CKR_OK)
        return usable(rv);
    // store_ and state_ are set only after both open and current succeed, so a failure leaves the
    // module uninitialised with nothing half set.
    store_ = std::move(store);
    state_ = state;
    // Each process sees the events from now on, not the history.
    slotCursor_ = auxCursor_ = store_->journal().cursorAtEnd();
    // Clears the per-process tables, so nothing from an earlier initialisation carries over.
    sessions_.clear();
    sessionObjects_.clear();
    keys_.clear();
    logins_.clear();
    // A fresh waker for each initialisation; finalize signals and drops the old one.
    waker_ = std::make_shared<Waker>();
    // Waits begun under an earlier initialisation compare their saved instance_ against this value
    // and end once it differs.
    ++instance_;
    initialized_ = true;
    return CKR_OK;
}

CK_RV Module::finalize(CK_VOID_PTR reserved) {
    if (reserved)
        return CKR_ARGUMENTS_BAD;
    // Closed after the mutex is released: closing an inotify descriptor waits for the kernel.
    std::vector<std::unique_ptr<JournalWatch>> watches;
    // The guard is declared after watches, so it is destroyed first: the mutex is released before
    // the swapped-out watches are closed.
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized_ = false;
    ++instance_;
    // Wakes every wait blocked in poll; each then sees initialized_ false or a changed instance_
    // and returns CKR_CRYPTOKI_NOT_INITIALIZED.
    if (waker_)
        waker_->signal();
    waker_.reset();
    watches.swap(idleWatches_);
    sessions_.clear();
    sessionObjects_.clear();
    keys_.clear();
    logins_.clear();
    state_.reset();
    // Only this reference is dropped; a fault check holding its own copy keeps the store alive
    // until it finishes.
    store_.reset();
    return CKR_OK;
}

// The first refresh of a call on the marked thread takes the store's latest state, which the fault
// check has just found current, instead of looking again. Every other refresh, and this one too
// when latest() gives nothing, reads through current().
CK_RV Module::refreshLocked() {
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    const bool looked = lookedBy_ == std::this_thread::get_id() && lookedAt_ == store_.get();
    // Clearing happens even when the look is not used, so a second refresh in the same call always
    // reads the store again.
    if (lookedBy_ == std::this_thread::get_id())
        lookedBy_ = {}; // only the first look of a call is spared
    if (looked)
        if (auto state = store_->latest()) {
            state_ = std::move(state);
            return CKR_OK;
        }
    return store_->current(state_);
}

// Needs only the initialised flag, not a refresh, since nothing it reports comes from the state.
CK_RV Module::getInfo(CK_INFO_PTR info) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    // Zeroing first leaves the flags and any fields not set below at zero.
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 20};
    padField(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    padField(info->libraryDescription, sizeof info->libraryDescription, "Corvalin CV5 Virtual Token");
    info->libraryVersion = {5, 0};
    return CKR_OK;
}

// Slots are numbered from 1 to slotCount. A null list returns only the count; a buffer that is too
// small gets the needed count and CKR_BUFFER_TOO_SMALL. For example, with 3 slots and tokens in
// slots 1 and 3, tokenPresent true gives {1, 3}, and *count 1 returns CKR_BUFFER_TOO_SMALL with
// *count set to 2.
CK_RV Module::getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (CK_RV rv = refreshLocked(); rv != CKR_OK)
        return rv;
    if (!count)
        return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> slots;
    for (uint32_t s = 1; s <= state_->slotCount; ++s)
        if (!tokenPresent || state_->inSlot(s))
            slots.push_back(s);
    if (!list) {
        *count = slots.size();
        return CKR_OK;
    }
    if (*count < slots.size()) {
        *count = slots.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(slots.begin(), slots.end(), list);
    *count = slots.size();
    return CKR_OK;
}

CK_RV Module::getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (CK_RV rv = refreshLocked(); rv != CKR_OK)
        return rv;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    // Slot 0 and any slot above slotCount are invalid here even though the state was just
    // refreshed.
    if (slot < 1 || slot > state_->slotCount)
        return CKR_SLOT_ID_INVALID;
    std::memset(info, 0, sizeof *info);
    padField(info->slotDescription, sizeof info->slotDescription,
             "Corvalin CV5 Virtual Reader " + std::to_string(slot));
    padField(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    // Every slot reports a removable device; the present flag is set only while inSlot finds a
    // token.
    info->flags =
        CKF_REMOVABLE_DEVICE | (state_->inSlot(static_cast<uint32_t>(slot)) ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {5, 0};
    return CKR_OK;
}

// Refreshes first, then tells an invalid slot id (CKR_SLOT_ID_INVALID) apart from an empty slot
// (CKR_TOKEN_NOT_PRESENT).
CK_RV Module::tokenInSlotLocked(CK_SLOT_ID slot, const Token*& token) {
    if (CK_RV rv = refreshLocked(); rv != CKR_OK)
        return rv;
    if (slot < 1 || slot > state_->slotCount)
        return CKR_SLOT_ID_INVALID;
    token = state_->inSlot(static_cast<uint32_t>(slot));
    return token ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

CK_RV Module::getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Token* token = nullptr;
    if (CK_RV rv = tokenInSlotLocked(slot, token); rv != CKR_OK)
        return rv;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    padField(info->label, sizeof info->label, token->label);
    padField(info->manufacturerID, sizeof info->manufacturerID, kManufacturer);
    padField(info->model, sizeof info->model, "CV5");
    padField(info->serialNumber, sizeof info->serialNumber, token->serial);
    // The RNG flag is added on top of whatever flags the token itself reports.
    info->flags = token->tokenFlags() | CKF_RNG;
    info->ulMaxSessionCount = kMaxSessions;
    // Counts this process's sessions on the token; the second call counts only the read/write
    // ones.
    info->ulSessionCount = sessionCountLocked(*token, false);
    info->ulMaxRwSessionCount = kMaxSessions;
    info->ulRwSessionCount = sessionCountLocked(*token, true);
    info->ulMaxPinLen = kMaxPinLen;
    info->ulMinPinLen = kMinPinLen;
    // Public and private memory report the same total and the same free amount.
    info->ulTotalPublicMemory = info->ulTotalPrivateMemory = token->totalMemory;
    info->ulFreePublicMemory = info->ulFreePrivateMemory = token->freeMemory();
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {5, 0};
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char clock[17];
    // Writes the 14 digits of year, month, day, hour, minute and second plus a NUL into the
    // 17-byte buffer. Only the digits are copied, and the field's last two characters are set to
    // '0'.
    std::strftime(clock, sizeof clock, "%Y%m%d%H%M%S", &utc);
    std::memcpy(info->utcTime, clock, 14);
    info->utcTime[14] = info->utcTime[15] = '0';
    return CKR_OK;
}

} // namespace cv5::vtoken
