/*
 * Keeps one CSlotRecord per module slot and picks the current slot. enumerate reads the slot list
 * and calls add for each id. add creates a record only when C_GetSlotInfo and init succeed, and
 * selectCurrentSlot then sets g_currentSlot and g_tokenSlot. The records map is shared between
 * threads under mutex_, while module calls run outside the lock.
 */
#include "manager/token/slot_manager.h"

#include <cstring>

#include "manager/token/pin_ops.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"

namespace cv5::manager {
namespace {

CK_FUNCTION_LIST* functions() {
    return CTokenModule::instance().functionList();
}

// Strips trailing blanks only. An all-blank field gives an empty string, because find_last_not_of
// returns npos.
std::string trimmed(const CK_UTF8CHAR* field, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    const auto end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// Trimmed, then UTF-8 to ANSI; empty when that fails.
std::string trimmedAnsi(const CK_UTF8CHAR* field, std::size_t size) {
    std::string buffer(reinterpret_cast<const char*>(field), size);
    // The extra NUL gives LabelToDisplay the len + 1 bytes it needs to terminate the text in
    // place, and c_str then stops at that terminator.
    buffer.push_back('\0');
    LabelToDisplay(buffer.data(), static_cast<int>(size));
    return std::string(buffer.c_str());
}

} // namespace

CSlotRecord::CSlotRecord(CK_SLOT_ID slot) : slotId(slot) {}

CSlotRecord::~CSlotRecord() {
    // The session is forgotten, not closed: the module is finalised right after.
    objects.clear();
}

bool CSlotRecord::readSlotInfo() {
    CK_FUNCTION_LIST* fl = functions();
    if (!fl)
        return false;
    CK_SLOT_INFO info;
    // Zeroing first keeps any field the module leaves unwritten at 0.
    std::memset(&info, 0, sizeof info);
    if (fl->C_GetSlotInfo(slotId, &info) != CKR_OK)
        return false;
    slotDescription = trimmed(info.slotDescription, sizeof info.slotDescription);
    slotManufacturer = trimmed(info.manufacturerID, sizeof info.manufacturerID);
    slotFlags = info.flags;
    slotHardwareVersion = info.hardwareVersion;
    slotFirmwareVersion = info.firmwareVersion;
    if (info.flags & CKF_TOKEN_PRESENT)
        tokenPresent = true;
    return true;
}

bool CSlotRecord::readTokenInfo() {
    CK_FUNCTION_LIST* fl = functions();
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    // On failure only tokenInfoValid changes, and the other token fields keep their previous
    // values.
    if (!fl || fl->C_GetTokenInfo(slotId, &info) != CKR_OK) {
        tokenInfoValid = false;
        return false;
    }
    label = trimmedAnsi(info.label, sizeof info.label);
    model = trimmedAnsi(info.model, sizeof info.model);
    // Copied raw, so trailing blank padding stays in the 16 characters.
    serialNumber.assign(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    tokenFlags = info.flags;
    userPinLocked = (info.flags & CKF_USER_PIN_LOCKED) != 0;
    maxSessionCount = info.ulMaxSessionCount;
    sessionCount = info.ulSessionCount;
    maxRwSessionCount = info.ulMaxRwSessionCount;
    rwSessionCount = info.ulRwSessionCount;
    maxPinLen = info.ulMaxPinLen;
    minPinLen = info.ulMinPinLen;
    totalPublicMemory = info.ulTotalPublicMemory;
    freePublicMemory = info.ulFreePublicMemory;
    totalPrivateMemory = info.ulTotalPrivateMemory;
    freePrivateMemory = info.ulFreePrivateMemory;
    hardwareVersion = info.hardwareVersion;
    firmwareVersion = info.firmwareVersion;
    utcTime = trimmed(info.utcTime, sizeof info.utcTime);
    tokenInfoValid = true;
    return true;
}

bool CSlotRecord::init() {
    if (!readSlotInfo())
        return false;
    // The record opens the module under the same name CTokenModule uses, to hold its own reference
    // and aux table.
    if (!module_.openLibrary(CTokenModule::moduleName()) || !module_.takeAuxTable())
        return false;
    // A failed token read does not fail init, and tokenInfoValid records the failure.
    if (tokenPresent)
        readTokenInfo();
    return true;
}

std::pair<CK_RV, CK_SESSION_HANDLE> CSlotRecord::session() {
    if (session_ != CK_INVALID_HANDLE)
        return {CKR_OK, session_};
    CK_FUNCTION_LIST* fl = functions();
    if (!fl)
        return {CKR_GENERAL_ERROR, CK_INVALID_HANDLE};
    CK_SESSION_HANDLE opened = CK_INVALID_HANDLE;
    CK_RV rv = fl->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &opened);
    // A failure caches nothing, so the next call tries to open a session again.
    if (rv != CKR_OK)
        return {rv, CK_INVALID_HANDLE};
    session_ = opened;
    return {CKR_OK, session_};
}

CSlotManager& CSlotManager::instance() {
    static CSlotManager manager;
    return manager;
}

bool CSlotManager::readSlotList(std::vector<CK_SLOT_ID>& slotList) const {
    slotList.clear();
    CK_FUNCTION_LIST* fl = functions();
    if (!fl)
        return false;
    CK_ULONG count = 0;
    // Reads in two calls: first the count, then the ids. A module with zero slots gives true and
    // an empty list.
    if (fl->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK)
        return false;
    if (count == 0)
        return true;
    std::vector<CK_SLOT_ID> list(count);
    CK_ULONG second = count;
    // A count that changed between the two calls fails the read and leaves slotList empty.
    if (fl->C_GetSlotList(CK_FALSE, list.data(), &second) != CKR_OK || second != count)
        return false;
    slotList = std::move(list);
    return true;
}

bool CSlotManager::enumerate() {
    std::vector<CK_SLOT_ID> slotList;
    if (!readSlotList(slotList))
        return false;
    // With no slots the selection is left untouched, yet the result is still true.
    if (slotList.empty())
        return true;
    for (CK_SLOT_ID slot : slotList)
        add(slot);
    selectCurrentSlot();
    return true;
}

bool CSlotManager::selectCurrentSlot() {
    std::vector<CK_SLOT_ID> slotList;
    if (!readSlotList(slotList) || slotList.empty())
        return false;
    CK_FUNCTION_LIST* fl = functions();
    bool found = false;
    // Every slot whose token info reads overwrites the choice. Example: with slots 1, 3 and 5 and
    // tokens in 1 and 3, slot 3 is selected.
    for (CK_SLOT_ID slot : slotList) {
        CK_TOKEN_INFO info;
        std::memset(&info, 0, sizeof info);
        // The last slot with a token wins.
        if (fl->C_GetTokenInfo(slot, &info) == CKR_OK) {
            g_currentSlot = slot;
            g_tokenSlot = slot;
            found = true;
        }
    }
    if (!found) {
        g_currentSlot = slotList.front();
        g_tokenSlot = slotList.front();
    }
    return true;
}

// The lock covers only the lookup, and the returned pointer is then used without it.
CSlotRecord* CSlotManager::find(CK_SLOT_ID slot) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(slot);
    return it == records_.end() ? nullptr : it->second.get();
}

void CSlotManager::add(CK_SLOT_ID slot) {
    if (find(slot))
        return;
    CK_FUNCTION_LIST* fl = functions();
    if (!fl)
        return;
    CK_SLOT_INFO info;
    std::memset(&info, 0, sizeof info);
    if (fl->C_GetSlotInfo(slot, &info) != CKR_OK)
        return;
    // Initialised outside the lock: it calls the module, and readers must not wait for that.
    auto record = std::make_unique<CSlotRecord>(slot);
    if (!record->init())
        return;
    std::lock_guard lock(mutex_);
    // If another thread added this slot in the meantime, try_emplace keeps that record and the new
    // one is destroyed here.
    records_.try_emplace(slot, std::move(record));
}

void CSlotManager::clear() {
    // Records are moved out under the lock and destroyed when doomed goes out of scope, so their
    // destructors run after the mutex is released.
    std::map<CK_SLOT_ID, std::unique_ptr<CSlotRecord>> doomed;
    {
        std::lock_guard lock(mutex_);
        doomed.swap(records_);
    }
}

std::vector<CK_SLOT_ID> CSlotManager::slotIds() const {
    std::lock_guard lock(mutex_);
    std::vector<CK_SLOT_ID> ids;
    ids.reserve(records_.size());
    for (const auto& entry : records_)
        ids.push_back(entry.first);
    return ids;
}

} // namespace cv5::manager
