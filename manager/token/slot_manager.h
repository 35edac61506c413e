// What the manager knows about the module's slots: one record per slot id, and the choice of the
// current slot.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "manager/token/token_object.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"

namespace cv5::manager {
// Cached slot and token information of one slot. 8-bit strings are in the ANSI code page.
class CSlotRecord {
public:
    explicit CSlotRecord(CK_SLOT_ID slot);
    ~CSlotRecord();
    CSlotRecord(const CSlotRecord&) = delete;
    CSlotRecord& operator=(const CSlotRecord&) = delete;

    // Reads the slot information, resolves the record's own aux table and, with a token present,
    // the token information. False when the slot or the aux table cannot be read.
    bool init();
    bool readSlotInfo();
    // Refreshes the token fields; tokenInfoValid tells whether the last read worked.
    bool readTokenInfo();
    // The cached session, or a new read/write session on the slot (then cached).
    // CKR_GENERAL_ERROR when the module is not bound; else the module's result and no handle.
    std::pair<CK_RV, CK_SESSION_HANDLE> session();
    // Takes over a session opened elsewhere (the login session); the record never closes it.
    void setSession(CK_SESSION_HANDLE s) { session_ = s; }
    CK_SESSION_HANDLE cachedSession() const { return session_; }
    CV5_AUX_FUNCTION_LIST* auxTable() const { return module_.auxTable(); }

    CK_SLOT_ID slotId = 0;
    std::string slotDescription;  // trimmed, at most 64 characters
    std::string slotManufacturer; // trimmed, at most 32 characters
    CK_FLAGS slotFlags = 0;
    CK_VERSION slotHardwareVersion{};
    CK_VERSION slotFirmwareVersion{};
    // Set once a read saw CKF_TOKEN_PRESENT; a later read without the flag leaves it set.
    bool tokenPresent = false;
    bool tokenInfoValid = false;
    std::string label;        // trimmed, UTF-8 converted to ANSI; empty when that fails
    std::string model;        // trimmed and converted likewise
    std::string serialNumber; // 16 characters as stored
    CK_FLAGS tokenFlags = 0;
    bool userPinLocked = false;
    CK_ULONG maxSessionCount = 0, sessionCount = 0, maxRwSessionCount = 0, rwSessionCount = 0;
    CK_ULONG maxPinLen = 0, minPinLen = 0;
    CK_ULONG totalPublicMemory = 0, freePublicMemory = 0, totalPrivateMemory = 0, freePrivateMemory = 0;
    CK_VERSION hardwareVersion{};
    CK_VERSION firmwareVersion{};
    std::string utcTime; // trimmed
    // The object catalogue, in discovery order; replaced as a whole by each enumeration.
    std::list<CTokenObject> objects;

private:
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    cv5::pkcs11::ModuleLoader module_; // the record's own reference on the module, never initialised
};

// Process-wide map from slot id to record. Records are added (by the UI thread and the token watcher)
// and never removed while the program runs, so a record pointer stays valid until clear().
class CSlotManager {
public:
    static CSlotManager& instance();

    // Start-up enumeration: a record for every slot of the module, then the slot selection.
    // False when the slot list cannot be read or its count changes between the two reads.
    bool enumerate();
    // Reads the slot list again and chooses g_currentSlot/g_tokenSlot: the last slot with a token, else
    // the first slot. True when the list was read with a stable count of at least one slot (the main
    // window starts the token watcher only then).
    bool selectCurrentSlot();
    CSlotRecord* find(CK_SLOT_ID slot) const;
    // Creates and initialises a record unless there is one; does nothing when the slot cannot be read.
    void add(CK_SLOT_ID slot);
    // Destroys every record (their sessions are forgotten, not closed).
    void clear();
    // The known slot ids in ascending order.
    std::vector<CK_SLOT_ID> slotIds() const;

    CSlotManager(const CSlotManager&) = delete;
    CSlotManager& operator=(const CSlotManager&) = delete;

private:
    CSlotManager() = default;
    bool readSlotList(std::vector<CK_SLOT_ID>& slotList) const;

    mutable std::mutex mutex_;
    std::map<CK_SLOT_ID, std::unique_ptr<CSlotRecord>> records_;
};

} // namespace cv5::manager
