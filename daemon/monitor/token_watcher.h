// The Certificate Register's token watcher: binds the token module, keeps the list of known slots with
// their certificates, runs the event thread and registers the certificates in the user's stores.
//
// Use from the daemon (all calls on the UI thread unless said otherwise):
//   start:     CTokenWatcher watcher;  connect(&watcher, &CTokenWatcher::tokenEvent, window, handler,
//              Qt::QueuedConnection);  CEventWorker worker(watcher); worker.start();
//              rv = watcher.load();           // != 0: message 11001, the daemon ends
//              rv = watcher.startMonitor();   // != 0 (5): message 11002, the daemon ends
//              the slots known now (knownSlots()) were present at start: no balloon, no prompts.
//   on tokenEvent(slot, code, param), see tokenEventAction():
//              1  handleInsertion(slot) -> known? then balloon 10000, isUserPinToBeChanged,
//                 anyCertificateExpiringWithin, web page (browserProcess/setBrowserProcess)
//              2  if isSlotKnown: close prompts, balloon 10001, handleRemoval(slot) (returns the
//                 remembered browser), if !anySlotKnown() timer 3
//              3-5  worker.post(slot, code, param)
//              0x100-0x10E  busy/notice by the action; unregisterSlotCertificates(slot) when it says so
//   PIN dialog: changeUserPin(slot, old, new), userPinTriesLeft(slot, &tries)
//   shutdown:  worker.stop(); watcher.unregisterAllSlots(); watcher.unload(); CTokenWatcher::purge();
#pragma once

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "daemon/monitor/worker_thread.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"
#include "platform/certstore.h"

namespace cv5::platform {
class CertContext;
}

namespace cv5::daemon {

// One certificate object of a token.
struct CTokenCert {
    CK_SLOT_ID slot = 0;
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::vector<std::uint8_t> value; // CKA_VALUE (DER)
    std::vector<std::uint8_t> id;    // CKA_ID
    std::string containerAnsi;       // CKA_VENDOR_CONTAINER_NAME without its NUL
    std::u16string container;        // the same, from the ANSI code page
    std::uint32_t keySpec = 0;       // AT_KEYEXCHANGE (1) or AT_SIGNATURE (2) once registered
    bool registered = false;
    // A friendly name from "MY" that the token refused to keep: registered with the certificate.
    std::optional<std::vector<std::uint8_t>> keptFriendlyName;
};

// One known slot (a token is or was present in it).
struct CSlotEntry {
    CK_SLOT_ID slot = 0;
    std::u16string description; // slotDescription, trailing blanks removed
    std::vector<CTokenCert> certificates;
    pid_t browserPid = 0; // the web page started for this insertion, 0 when none
    // A store could not be written for this slot's certificates: their registration is tried again.
    bool registrationFailed = false;
};

// What an insertion came to.
enum class InsertionOutcome {
    Known,      // the slot is known (now or already)
    NoToken,    // no token in the slot (or it went away meanwhile)
    CallFailed, // a module call failed while the token may still be in: worth another try
};

class CTokenWatcher : public QObject {
    Q_OBJECT
public:
    explicit CTokenWatcher(QObject* parent = nullptr);
    ~CTokenWatcher() override; // unloads

    // Module file name or path (the registry's "PKCS11Module", else "libcv5csp11.so"); tests load fakes.
    void setModuleName(const std::string& nameOrPath);
    // The pause before an object-created event looks for a friendly name in "MY" (500 ms).
    void setObjectCreatedDelay(std::chrono::milliseconds delay) { objectCreatedDelay_ = delay; }

    // Purges stale "MY" entries of this CSP, loads and initialises the module and registers the tokens
    // present now. 0, CKR_FUNCTION_FAILED (6) when the module, an export or aux entry 3 is missing, or
    // the failing call's own code.
    CK_RV load();
    // Starts the event thread. 0, or CKR_GENERAL_ERROR (5) when it cannot start.
    CK_RV startMonitor();
    // C_Finalize (releases the event thread), stop the event thread, free the module. 0 (also when
    // nothing was loaded), 5 when the function list is missing.
    CK_RV unload();
    bool isLoaded() const { return functions_ != nullptr; }
    bool isMonitoring() const { return eventThread_.isRunning(); }

    CK_FUNCTION_LIST* functionList() const { return functions_; }
    CV5_AUX_FUNCTION_LIST* auxTable() const { return aux_; }

    // --- slot queries (under the lock, any thread)
    bool isSlotKnown(CK_SLOT_ID slot) const;
    bool anySlotKnown() const;
    std::vector<CK_SLOT_ID> knownSlots() const;
    std::optional<CSlotEntry> slotEntry(CK_SLOT_ID slot) const; // a copy
    // The token's CKF_USER_PIN_TO_BE_CHANGED flag (false when the token information cannot be read).
    bool isUserPinToBeChanged(CK_SLOT_ID slot) const;
    // Some certificate of the slot is not valid after now + days (compared in UTC). False for days < 0
    // and for certificates that cannot be decoded.
    bool anyCertificateExpiringWithin(
        CK_SLOT_ID slot, int days,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    pid_t browserProcess(CK_SLOT_ID slot) const;
    void setBrowserProcess(CK_SLOT_ID slot, pid_t pid);

    // --- event handling
    // Insertion (event 1): unless known, adds the slot when its token is present and readable and
    // registers its certificates when the token is initialised. True when the slot is known afterwards.
    bool handleInsertion(CK_SLOT_ID slot) { return insertSlot(slot) == InsertionOutcome::Known; }
    InsertionOutcome insertSlot(CK_SLOT_ID slot);
    // Removal (event 2): unregisters the slot's certificates and forgets the slot. Returns the browser
    // process remembered for it (0 when none). Nothing happens for an unknown slot.
    pid_t handleRemoval(CK_SLOT_ID slot);
    // Initialisation events: unregisters every certificate of the slot and empties its list.
    void unregisterSlotCertificates(CK_SLOT_ID slot);
    // Exit: unregisters the certificates of every slot.
    void unregisterAllSlots();
    // Events 3 and 4 (the event worker calls these; 5 does nothing).
    void objectCreated(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle);
    void objectDestroyed(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle);
    void handleObjectEvent(CK_SLOT_ID slot, std::uint32_t code, std::uint32_t param);

    // --- registration (public for the tests and the benchmarks)
    // Fills entry's certificate list from the token; an error ends it and keeps what was found.
    CK_RV enumerateCertificates(CSlotEntry& entry);
    bool registerCertificate(CTokenCert& cert);
    // Registers all of the entry's certificates, one write per store.
    void registerAll(CSlotEntry& entry);
    // Deletes every "MY" entry of this CSP in the current user's store. Needs no module.
    static void purge();
    // A store write failed for some known slot (registrationRetryNeeded was emitted).
    bool hasFailedRegistrations() const;
    // Registers again the certificates of every slot whose store write failed; true when none is left.
    bool retryFailedRegistrations();

    // --- the change-PIN dialog's token calls
    // Session, C_Logout, C_Login(user, old), C_SetPIN(old, new), close. The first failure or 0.
    CK_RV changeUserPin(CK_SLOT_ID slot, std::u16string_view oldPin, std::u16string_view newPin);
    // Aux entry 2: byte 3 of the record is the user PIN tries left.
    CK_RV userPinTriesLeft(CK_SLOT_ID slot, int* tries);
    // The token's minimum and maximum PIN length (the earlier edition's limits).
    CK_RV pinLengthLimits(CK_SLOT_ID slot, unsigned long* minLen, unsigned long* maxLen);

    // --- event thread pacing after failed waits (10 ms doubling to 1 s); tests shorten it.
    void setRetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max);

signals:
    // Emitted from the event thread for each event of aux entry 3; connect it with
    // Qt::QueuedConnection to an object on the UI thread. slot and code are those of the message
    // word (tokenEventSlot/tokenEventCode of packTokenEventWParam).
    void tokenEvent(quint32 slot, quint32 code, quint32 param);
    // A store could not be written (a full disk, a folder that cannot be used): the registration waits
    // for retryFailedRegistrations(). Emitted from the thread that registered.
    void registrationRetryNeeded();

private:
    void eventLoop(CWorkerThread& self);
    CK_RV addSlotLocked(CK_SLOT_ID slot);
    CSlotEntry* findLocked(CK_SLOT_ID slot);
    const CSlotEntry* findLocked(CK_SLOT_ID slot) const;
    std::string_view chooseStoreLocked(const CTokenCert& cert, const platform::CertContext& context);
    std::uint32_t keySpecLocked(const CTokenCert& cert, const platform::CertContext& context);
    bool tokenPresent(CK_SLOT_ID slot) const;
    // The store and the add that register the certificate; none when it cannot be registered.
    struct Registration {
        std::string_view store;
        platform::AddRequest add;
    };
    std::optional<Registration> registrationLocked(CTokenCert& cert);
    void unregisterLocked(std::span<const CTokenCert> certs);
    void unregisterCertificatesLocked(CSlotEntry& entry);
    std::u16string descriptionLocked(CK_SLOT_ID slot) const;
    void releaseModule();
    // Marks the slot's registration as failed (or done) and says so once per run of failures.
    void noteStoreWrite(CK_SLOT_ID slot, bool failed);

    mutable std::recursive_mutex lock_;
    std::vector<CSlotEntry> slots_;
    std::string moduleName_;
    pkcs11::ModuleLoader loader_;
    CK_FUNCTION_LIST* functions_ = nullptr;
    CV5_AUX_FUNCTION_LIST* aux_ = nullptr;
    CWorkerThread eventThread_;
    std::chrono::milliseconds objectCreatedDelay_{500};
    std::atomic<long long> backoffFirstMs_{10};
    std::atomic<long long> backoffMaxMs_{1000};
    bool storeWriteFailing_ = false; // under lock_
};

} // namespace cv5::daemon
