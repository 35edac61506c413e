// The per-process instance of the module: sessions, login states and event
// cursors of this process over the shared store. Every public member is
// called by a thin exported entry point and takes the instance mutex itself;
// members named ...Locked expect it held.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "pkcs11/vendor.h"
#include "vtoken/core/store.h"

namespace cv5::vtoken {

class JournalWatch;
class Waker;
struct CryptoOp;
struct KeyHandle;

// The operations a session can have active, one of each at a time.
enum class OpKind { Sign, Verify, Encrypt, Decrypt, Digest, Count };

class Module {
public:
    static Module& instance();

    // Fault injection: true when this call of function must fail with code.
    bool fault(const char* function, CK_RV& code);
    // Ends the call in progress on this thread: the look its fault check took is not used again.
    static void callEnded();

    // general.cpp: library, slots, tokens, mechanisms
    CK_RV initialize(CK_VOID_PTR args);
    CK_RV finalize(CK_VOID_PTR reserved);
    CK_RV getInfo(CK_INFO_PTR info);
    CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
    CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
    CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
    CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);

    // sessions.cpp: sessions, login, PINs
    CK_RV initToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label);
    CK_RV initPin(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
    CK_RV setPin(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                 CK_ULONG newLen);
    CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session);
    CK_RV closeSession(CK_SESSION_HANDLE session);
    CK_RV closeAllSessions(CK_SLOT_ID slot);
    CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
    CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
    CK_RV logout(CK_SESSION_HANDLE session);

    // objects.cpp: objects, attributes, searches
    CK_RV createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR object);
    CK_RV destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    CK_RV getObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
    CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                            CK_ULONG count);
    CK_RV setAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                            CK_ULONG count);
    CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
    CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                      CK_ULONG_PTR found);
    CK_RV findObjectsFinal(CK_SESSION_HANDLE session);
    CK_RV copyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                     CK_ULONG count, CK_OBJECT_HANDLE_PTR copy);

    // crypto_*.cpp: mechanisms, operations, key generation, random numbers
    CK_RV operationInit(OpKind kind, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key);
    // C_Sign, C_Encrypt, C_Decrypt, C_Digest: one call over the whole input.
    CK_RV operationOnce(OpKind kind, CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen,
                        CK_BYTE_PTR out, CK_ULONG_PTR outLen);
    // C_*Update: out is null for the functions without output (sign, verify, digest).
    CK_RV operationUpdate(OpKind kind, CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen,
                          CK_BYTE_PTR out, CK_ULONG_PTR outLen);
    CK_RV operationFinal(OpKind kind, CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen);
    CK_RV verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
                 CK_ULONG signatureLen);
    CK_RV verifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLen);
    CK_RV digestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
    CK_RV generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTmpl,
                          CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTmpl, CK_ULONG privateCount,
                          CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
    CK_RV generateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR tmpl,
                      CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
    CK_RV deriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                    CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
    CK_RV wrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                  CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLen);
    CK_RV unwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                    CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR key);
    CK_RV generateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length);
    CK_RV seedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG length);
    // C_GetFunctionStatus and C_CancelFunction: no function ever runs in parallel.
    CK_RV notParallel(CK_SESSION_HANDLE session);

    // events.cpp: slot events, the aux table
    CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved);
    CK_RV auxSetTokenLabel(uint32_t slot, CK_ULONG mode, CK_VOID_PTR reserved, CK_ULONG reservedLen,
                           const char* label);
    CK_RV auxGetPinTries(uint32_t slot, CK_BYTE* record);
    CK_RV auxWaitForTokenEvent(CK_FLAGS flags, CK_SLOT_ID* slot, uint32_t* code, uint32_t* param,
                               CK_VOID_PTR reserved);

private:
    // Sessions, their objects and logins belong to one token: its serial, its identity and its epoch.
    struct Session {
        CK_SLOT_ID slot = 0;
        std::string serial;
        Bytes id;
        uint64_t epoch = 0;
        bool readWrite = false;
        bool findActive = false;
        std::vector<CK_OBJECT_HANDLE> found;
        size_t findPos = 0;
        std::shared_ptr<CryptoOp> ops[static_cast<size_t>(OpKind::Count)];
    };
    // An object that lives in this process only, until its session closes.
    struct SessionObject {
        CK_SESSION_HANDLE owner = 0;
        std::string serial;
        Bytes id;
        uint64_t epoch = 0;
        Object object;
    };
    struct Login {
        CK_USER_TYPE user = CKU_USER;
        uint64_t epoch = 0;
        Bytes id;
    };
    // A resolved session: the session record and its token in the current state.
    struct Bound {
        Session* session = nullptr;
        const Token* token = nullptr;
        CK_SESSION_HANDLE handle = 0;
    };

    CK_RV refreshLocked();
    CK_RV tokenInSlotLocked(CK_SLOT_ID slot, const Token*& token);
    CK_RV bindLocked(CK_SESSION_HANDLE handle, Bound& out);
    // Binds the session and finds its operation of this kind, which must be running; slot is where it is
    // kept, so that the caller can end it.
    CK_RV runningOperationLocked(CK_SESSION_HANDLE handle, OpKind kind, Bound& b,
                                 std::shared_ptr<CryptoOp>*& slot);
    // The login of this process on token, if still valid.
    const Login* loginLocked(const Token& token) const;
    bool userLoggedInLocked(const Token& token) const;
    bool visibleLocked(const Token& token, const Object& obj) const;
    // Binds session and finds an object on its token that this process may see.
    // Checks in the order callers rely on: the session, then argumentsOk, then the handle.
    CK_RV bindObjectLocked(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, bool argumentsOk, Bound& b,
                           const Object*& obj);
    // A token or session object of the bound token that this process may see.
    const Object* objectLocked(const Bound& b, CK_OBJECT_HANDLE handle) const;
    // The same without reading the object's values.
    bool presentLocked(const Bound& b, CK_OBJECT_HANDLE handle) const;
    SessionObject* sessionObjectLocked(const Bound& b, CK_OBJECT_HANDLE handle);
    // The whole object behind a token object's summary, read from the store and kept for the call.
    const Object* wholeLocked(const Object& obj) const;
    // Whether the session may create, change or destroy an object with these attributes.
    CK_RV mayWriteLocked(const Bound& b, bool tokenObject, bool privateObject) const;
    // Stores a built object in the session or on the token.
    CK_RV storeObjectLocked(const Bound& b, AttributeMap attrs, CK_OBJECT_HANDLE& handle);
    void eraseSessionLocked(std::map<CK_SESSION_HANDLE, Session>::iterator it);
    void dropPrivateSessionObjectsLocked(const std::string& serial);
    // The OpenSSL key of an RSA key object, built once per object.
    CK_RV keyOfLocked(const Object& obj, std::shared_ptr<KeyHandle>& key);
    // Ends the login on a token of which this process has no session left.
    void dropSessionsOfLocked(const std::string& serial, const Bytes& id);
    size_t sessionCountLocked(const Token& token, bool rwOnly) const;
    CK_RV waitForEvent(bool slotEventsOnly, CK_SLOT_ID* slot, uint32_t* code, uint32_t* param);
    // The next event of a wait from the journal of the folder as it is now; false when there is none yet.
    bool nextEventLocked(bool slotEventsOnly, Event& event);

    std::mutex mutex_;
    // The thread whose call in progress has just had its fault check find lookedAt_'s state current:
    // that call's first look at the state takes it instead of looking again. A change another process
    // makes meanwhile is as if made just after the call. One mark for all threads: another thread's
    // call only costs the first a second look. (No thread_local: the module may be unloaded.)
    std::thread::id lookedBy_;
    const Store* lookedAt_ = nullptr;
    bool initialized_ = false;
    uint64_t instance_ = 0;        // changes with every C_Initialize/C_Finalize; ends waits of an older one
    std::shared_ptr<Store> store_; // shared: a fault check may still hold it while C_Finalize runs
    std::shared_ptr<const State> state_;
    std::map<CK_SESSION_HANDLE, Session> sessions_;
    CK_SESSION_HANDLE nextSession_ = 1;
    std::map<std::string, Login> logins_; // by token serial
    std::map<CK_OBJECT_HANDLE, SessionObject> sessionObjects_;
    CK_OBJECT_HANDLE nextSessionObject_ = 0x40000000; // apart from the token's handles
    std::map<CK_OBJECT_HANDLE, std::shared_ptr<KeyHandle>>
        keys_; // token objects' keys; handles are never reused
    // Whole token objects read for the calls in progress: a call's own stay while it runs.
    struct Loaded {
        Object object;
        std::shared_ptr<const StoredFile> file; // where its summary pointed: a changed object moves
        uint64_t offset = 0;
        uint64_t call = 0;
    };
    mutable std::map<CK_OBJECT_HANDLE, Loaded> loaded_;
    uint64_t call_ = 0; // counts bound calls
    JournalCursor slotCursor_;
    JournalCursor auxCursor_;
    std::shared_ptr<Waker> waker_;
    std::vector<std::unique_ptr<JournalWatch>> idleWatches_; // inotify instances kept between waits
    std::shared_ptr<Store> faultStore_;                      // used before C_Initialize
};

// Text helpers for the blank-padded fields.
void padField(CK_UTF8CHAR* field, size_t size, std::string_view text);

} // namespace cv5::vtoken
