/*
 * Owns a loaded PKCS#11 module and the list of slots whose tokens are present, and keeps each
 * token's certificates registered in the user's certificate stores. load opens and initialises the
 * module, purges stale entries and registers the tokens already present. startMonitor then runs a
 * thread that blocks in the module's event wait and emits tokenEvent; its receivers call
 * insertSlot, handleRemoval, handleObjectEvent and the unregister methods. slots_, functions_ and
 * aux_ are shared between these threads under lock_, and nested calls such as registerCertificate
 * inside objectCreated take lock_ again while it is held. unload finalises the module first so the
 * blocked wait returns, then joins the thread and clears the state.
 */
#include "daemon/monitor/token_watcher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "daemon/monitor/cert_rules.h"
#include "daemon/monitor/token_event.h"
#include "pkcs11/module_loader.h"
#include "pkcs11/objects.h"
#include "pkcs11/session_guard.h"
#include "platform/cert/certcontext.h"
#include "platform/certstore.h"
#include "platform/codepage.h"
#include "platform/library.h"
#include "platform/paths.h"

namespace cv5::daemon {

using pkcs11::FindGuard;
using pkcs11::SessionGuard;

namespace {

constexpr CK_RV kNotInitialized = CKR_CRYPTOKI_NOT_INITIALIZED;

// ANSI text to UTF-16; bytes without a character keep their value, as Windows maps them.
std::u16string ansiToWide(std::string_view ansi) {
    // When conversion fails, each byte becomes the code unit of the same value, so 0xE9 becomes
    // U+00E9.
    if (auto w = platform::ansiToUtf16(ansi))
        return *w;
    std::u16string out;
    for (unsigned char c : ansi)
        out.push_back(c);
    return out;
}

// The PKCS#11 slot description is a fixed 64-byte field padded with blanks; trailing blanks and
// NULs are dropped before conversion.
std::u16string trimmedDescription(const CK_UTF8CHAR (&field)[64]) {
    std::string text(reinterpret_cast<const char*>(field), sizeof field);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return ansiToWide(text);
}

// Exactly one object matches the template (the search asks for one object).
bool findOne(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* templ, CK_ULONG count,
             CK_OBJECT_HANDLE* out) {
    FindGuard find(f, s);
    if (find.begin(templ, count) != CKR_OK)
        return false;
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    if (!find.next(h))
        return false;
    if (out)
        *out = h;
    return true;
}

// Reads ID, VALUE and the container name together: lengths, then values.
CK_RV readCertAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CTokenCert& c) {
    // The result vectors follow the order of attrs: 0 is ID, 1 is VALUE and 2 is the container
    // name.
    std::vector<CK_ATTRIBUTE> attrs = {
        {CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}, {CKA_VENDOR_CONTAINER_NAME, nullptr, 0}};
    std::vector<std::vector<std::uint8_t>> values;
    const CK_RV rv = pkcs11::readAttributes(f, s, h, attrs, values);
    if (rv != CKR_OK)
        return rv;
    const auto& container = values[2];
    c.id = std::move(values[0]);
    c.value = std::move(values[1]);
    // The container name is cut at its first NUL. The key searches later pass size() + 1, which
    // puts the terminator back.
    c.containerAnsi =
        std::string(reinterpret_cast<const char*>(container.data()),
                    ::strnlen(reinterpret_cast<const char*>(container.data()), container.size()));
    c.container = ansiToWide(c.containerAnsi);
    return CKR_OK;
}

// Attribute results about one object's own attributes, not about the token or the session.
bool concernsThisObjectOnly(CK_RV rv) {
    // These results mean the object lacks or hides an attribute. enumerateCertificates skips such
    // a certificate instead of failing the whole slot.
    return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_VALUE_INVALID ||
           rv == CKR_ATTRIBUTE_SENSITIVE;
}

// The PIN as UTF-8, as every program of ours hands it to the module (the token compares bytes). Not cut
// short: the token itself refuses a PIN that is too long. Wiped when it goes.
class Utf8Pin {
public:
    // The swap moves the converted text in, and the fill then clears whatever the swap left
    // behind. If conversion fails, text_ stays empty and the PIN is passed with length 0.
    explicit Utf8Pin(std::u16string_view pin) {
        if (std::optional<std::string> utf8 = platform::utf16ToUtf8(pin)) {
            text_.swap(*utf8);
            std::fill(utf8->begin(), utf8->end(), '\0');
        }
    }
    ~Utf8Pin() { std::fill(text_.begin(), text_.end(), '\0'); }
    Utf8Pin(const Utf8Pin&) = delete;
    Utf8Pin& operator=(const Utf8Pin&) = delete;
    CK_UTF8CHAR_PTR data() { return reinterpret_cast<CK_UTF8CHAR_PTR>(text_.data()); }
    CK_ULONG size() const { return text_.size(); }

private:
    std::string text_;
};

} // namespace

CTokenWatcher::CTokenWatcher(QObject* parent) : QObject(parent), moduleName_(pkcs11::chosenModuleName()) {}

CTokenWatcher::~CTokenWatcher() {
    unload();
}

void CTokenWatcher::setModuleName(const std::string& nameOrPath) {
    moduleName_ = nameOrPath.empty() ? pkcs11::chosenModuleName() : nameOrPath;
}

void CTokenWatcher::setRetryBackoff(std::chrono::milliseconds first, std::chrono::milliseconds max) {
    // Example: first 0 with max 500 gives 1 and 500 ms; first 2000 with max 500 gives 2000 and
    // 2000 ms, so the maximum is never below the first delay.
    backoffFirstMs_ = std::max<long long>(1, first.count());
    backoffMaxMs_ = std::max<long long>(backoffFirstMs_, max.count());
}

void CTokenWatcher::releaseModule() {
    // The pointers are cleared before the library is unloaded, so no member keeps an address into
    // it.
    functions_ = nullptr;
    aux_ = nullptr;
    loader_.unload();
}

// The daemon's own results of a failed load: a missing file, export, list or aux entry 3 is
// CKR_FUNCTION_FAILED; a call that fails gives its own code.
static CK_RV loadResult(const pkcs11::LoadError& error) {
    // A failure at the open step, or at a step that carries no call result, is reported as
    // CKR_FUNCTION_FAILED.
    if (error.step == pkcs11::LoadStep::OpenLibrary || error.rv == CKR_OK)
        return CKR_FUNCTION_FAILED;
    return error.rv;
}

// Checked, then rechecked after the unlocked store work, because another thread may finish a load
// in between.
CK_RV CTokenWatcher::load() {
    {
        std::lock_guard lock(lock_);
        if (loader_.isOpen())
            return CKR_OK;
    }
    // Left-overs of a run that was killed: its temporaries, then its "MY" entries. Store work needs
    // none of the watcher's state: the slot queries of other threads do not wait for it.
    platform::removeStaleCertStoreTemporaries();
    purge();
    std::lock_guard lock(lock_);
    if (loader_.isOpen())
        return CKR_OK;

    // Both tables before C_Initialize: a module without aux entry 3 is never initialised.
    CK_RV rv = CKR_OK;
    // The chain stops at the first failure, and everything opened up to that point is released
    // below.
    if (!loader_.openLibrary(moduleName_) || !loader_.takeFunctionList() || !loader_.takeAuxTable())
        rv = loadResult(loader_.error());
    else if (!loader_.auxTable()->waitForTokenEvent)
        rv = CKR_FUNCTION_FAILED;
    else if (!loader_.initialize())
        rv = loadResult(loader_.error());
    if (rv != CKR_OK) {
        releaseModule();
        return rv;
    }
    // The pointers are published only after every step has succeeded.
    functions_ = loader_.functions();
    aux_ = loader_.auxTable();

    // Tokens present now. The ids are used only when their count did not change between the calls.
    slots_.clear();
    CK_ULONG count = 0;
    // Two-call pattern: the first call only counts the slots that hold a token.
    rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK || count == 0)
        return rv;
    std::vector<CK_SLOT_ID> ids(count);
    CK_ULONG again = count;
    rv = functions_->C_GetSlotList(CK_TRUE, ids.data(), &again);
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL)
        return rv;
    rv = CKR_OK;
    // If the count changed between the calls, for example because a token was inserted or removed,
    // slots_ stays empty and CKR_OK is returned.
    if (again != count)
        return rv;
    for (CK_SLOT_ID id : ids) {
        CK_SLOT_INFO info{};
        rv = functions_->C_GetSlotInfo(id, &info);
        if (rv != CKR_OK || !(info.flags & CKF_TOKEN_PRESENT))
            continue;
        // findLocked finds the entry that addSlotLocked has just appended. Unlike insertSlot,
        // registration here does not check whether the token is initialised.
        if (addSlotLocked(id) == CKR_OK)
            registerAll(*findLocked(id));
    }
    // Returns the result of the last slot's C_GetSlotInfo call; the module stays loaded whatever
    // that result is.
    return rv;
}

CK_RV CTokenWatcher::startMonitor() {
    // load must have succeeded first.
    if (!functions_)
        return CKR_GENERAL_ERROR;
    if (eventThread_.isRunning())
        return CKR_OK;
    // No stop hook is passed, so the thread ends only when the wait returns; unload makes it
    // return with C_Finalize.
    return eventThread_.start([this](CWorkerThread& self) { eventLoop(self); }) == 0 ? CKR_OK
                                                                                     : CKR_GENERAL_ERROR;
}

void CTokenWatcher::eventLoop(CWorkerThread& self) {
    CV5_AUX_WaitForTokenEvent wait = aux_ ? aux_->waitForTokenEvent : nullptr;
    if (!wait)
        return;
    long long backoff = 0;
    while (!self.stopRequested()) {
        CK_SLOT_ID slot = 0;
        std::uint32_t code = 0;
        std::uint32_t param = 0;
        const CK_RV rv = wait(0, &slot, &code, &param, nullptr);
        if (rv == CKR_OK) {
            backoff = 0;
            // Packing and unpacking keeps only the slot's low 16 bits, as the window message does:
            // slot 0x10003 is emitted as 3.
            const std::uint32_t wParam = packTokenEventWParam(slot, code);
            emit tokenEvent(static_cast<quint32>(tokenEventSlot(wParam)), tokenEventCode(wParam), param);
            std::this_thread::yield();
            continue;
        }
        // After C_Finalize the wait reports that the module is not initialised, which ends the
        // loop.
        if (rv == kNotInitialized)
            break;
        // A module that keeps failing (device error, token pulled hard) must not spin a core.
        backoff = backoff == 0 ? backoffFirstMs_.load() : std::min(backoff * 2, backoffMaxMs_.load());
        // The loop also ends as soon as waitForStop reports true during the pause.
        if (self.waitForStop(std::chrono::milliseconds(backoff)))
            break;
    }
}

CK_RV CTokenWatcher::unload() {
    // lock_ is released for the finalise and the unbounded join, so the event thread and the slot
    // queries are not kept waiting behind it.
    std::unique_lock lock(lock_);
    if (!loader_.isOpen())
        return CKR_OK;
    if (!functions_)
        return CKR_GENERAL_ERROR;
    CK_FUNCTION_LIST* f = functions_;
    lock.unlock();
    f->C_Finalize(nullptr); // releases the event thread's wait
    eventThread_.stop(-1);
    lock.lock();
    // Marks the module as already finalised before it is released.
    loader_.forgetInitialisation(); // finalised above
    releaseModule();
    slots_.clear();
    return CKR_OK;
}

// ---- slot list --------------------------------------------------------------------------------------

CSlotEntry* CTokenWatcher::findLocked(CK_SLOT_ID slot) {
    // The search is linear; slot ids stay unique because insertSlot returns Known for a slot it
    // already lists.
    auto it =
        std::find_if(slots_.begin(), slots_.end(), [slot](const CSlotEntry& e) { return e.slot == slot; });
    return it == slots_.end() ? nullptr : &*it;
}

const CSlotEntry* CTokenWatcher::findLocked(CK_SLOT_ID slot) const {
    auto it =
        std::find_if(slots_.begin(), slots_.end(), [slot](const CSlotEntry& e) { return e.slot == slot; });
    return it == slots_.end() ? nullptr : &*it;
}

bool CTokenWatcher::isSlotKnown(CK_SLOT_ID slot) const {
    std::lock_guard lock(lock_);
    return findLocked(slot) != nullptr;
}

bool CTokenWatcher::anySlotKnown() const {
    std::lock_guard lock(lock_);
    return !slots_.empty();
}

std::vector<CK_SLOT_ID> CTokenWatcher::knownSlots() const {
    std::lock_guard lock(lock_);
    std::vector<CK_SLOT_ID> ids;
    for (const auto& e : slots_)
        ids.push_back(e.slot);
    return ids;
}

// Returns a copy, so the caller reads it without holding lock_.
std::optional<CSlotEntry> CTokenWatcher::slotEntry(CK_SLOT_ID slot) const {
    std::lock_guard lock(lock_);
    if (const CSlotEntry* e = findLocked(slot))
        return *e;
    return std::nullopt;
}

bool CTokenWatcher::isUserPinToBeChanged(CK_SLOT_ID slot) const {
    std::lock_guard lock(lock_);
    if (!functions_)
        return false;
    CK_TOKEN_INFO info{};
    return functions_->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_USER_PIN_TO_BE_CHANGED);
}

bool CTokenWatcher::anyCertificateExpiringWithin(CK_SLOT_ID slot, int days,
                                                 std::chrono::system_clock::time_point now) const {
    // A negative day count never matches. Each certificate is decoded again on every call, and one
    // that cannot be parsed is ignored.
    if (days < 0)
        return false;
    std::lock_guard lock(lock_);
    const CSlotEntry* e = findLocked(slot);
    if (!e)
        return false;
    for (const auto& c : e->certificates) {
        auto ctx = platform::CertContext::fromDer(c.value);
        if (ctx && expiresWithin(ctx->notAfter(), days, now))
            return true;
    }
    return false;
}

pid_t CTokenWatcher::browserProcess(CK_SLOT_ID slot) const {
    std::lock_guard lock(lock_);
    const CSlotEntry* e = findLocked(slot);
    return e ? e->browserPid : 0;
}

void CTokenWatcher::setBrowserProcess(CK_SLOT_ID slot, pid_t pid) {
    std::lock_guard lock(lock_);
    if (CSlotEntry* e = findLocked(slot))
        e->browserPid = pid;
}

// Takes no lock itself; the Locked methods call it with lock_ held.
bool CTokenWatcher::tokenPresent(CK_SLOT_ID slot) const {
    CK_SLOT_INFO info{};
    return functions_ && functions_->C_GetSlotInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT);
}

// The entry is appended only after its certificates have been enumerated, so a failed enumeration
// leaves the slot unknown and a later insertion can try again.
CK_RV CTokenWatcher::addSlotLocked(CK_SLOT_ID slot) {
    if (!functions_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_SLOT_INFO info{};
    if (const CK_RV rv = functions_->C_GetSlotInfo(slot, &info); rv != CKR_OK)
        return rv;
    CSlotEntry entry;
    entry.slot = slot;
    entry.description = trimmedDescription(info.slotDescription);
    if (const CK_RV rv = enumerateCertificates(entry); rv != CKR_OK)
        return rv;
    slots_.push_back(std::move(entry));
    return CKR_OK;
}

// ---- events -----------------------------------------------------------------------------------------

InsertionOutcome CTokenWatcher::insertSlot(CK_SLOT_ID slot) {
    std::lock_guard lock(lock_);
    if (!functions_)
        return InsertionOutcome::NoToken;
    if (findLocked(slot))
        return InsertionOutcome::Known;
    // A failed call is worth another try unless it says that the token is gone.
    auto failed = [](CK_RV rv) {
        // CallFailed marks a result worth retrying; a result meaning the token is gone is final.
        return isTokenGone(rv) ? InsertionOutcome::NoToken : InsertionOutcome::CallFailed;
    };
    CK_SLOT_INFO slotInfo{};
    if (const CK_RV rv = functions_->C_GetSlotInfo(slot, &slotInfo); rv != CKR_OK)
        return failed(rv);
    if (!(slotInfo.flags & CKF_TOKEN_PRESENT))
        return InsertionOutcome::NoToken;
    CK_TOKEN_INFO tokenInfo{};
    if (const CK_RV rv = functions_->C_GetTokenInfo(slot, &tokenInfo); rv != CKR_OK)
        return failed(rv);
    if (const CK_RV rv = addSlotLocked(slot); rv != CKR_OK)
        return failed(rv);
    // An uninitialised token is still listed, but its certificates are not registered.
    if (tokenInfo.flags & CKF_TOKEN_INITIALIZED)
        registerAll(*findLocked(slot));
    return InsertionOutcome::Known;
}

pid_t CTokenWatcher::handleRemoval(CK_SLOT_ID slot) {
    std::lock_guard lock(lock_);
    CSlotEntry* e = findLocked(slot);
    if (!e)
        return 0;
    // The pid is taken before the entry is erased.
    const pid_t browser = e->browserPid;
    unregisterCertificatesLocked(*e);
    // The entry is looked up again rather than erased through e, because the nested unregistration
    // can register certificates of other slots.
    slots_.erase(
        std::find_if(slots_.begin(), slots_.end(), [slot](const CSlotEntry& x) { return x.slot == slot; }));
    return browser;
}

void CTokenWatcher::unregisterSlotCertificates(CK_SLOT_ID slot) {
    std::lock_guard lock(lock_);
    if (CSlotEntry* e = findLocked(slot))
        unregisterCertificatesLocked(*e);
}

void CTokenWatcher::unregisterAllSlots() {
    std::lock_guard lock(lock_);
    for (auto& e : slots_)
        unregisterCertificatesLocked(e);
}

// Object-changed events, and any other code, do nothing here.
void CTokenWatcher::handleObjectEvent(CK_SLOT_ID slot, std::uint32_t code, std::uint32_t param) {
    if (code == CV5_EVENT_OBJECT_CREATED)
        objectCreated(slot, param);
    else if (code == CV5_EVENT_OBJECT_DESTROYED)
        objectDestroyed(slot, param);
}

void CTokenWatcher::objectCreated(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle) {
    std::lock_guard lock(lock_);
    CSlotEntry* entry = findLocked(slot);
    if (!entry || !functions_)
        return;
    // Objects that are not certificates are ignored once their class has been read.
    auto [rv, session] = SessionGuard::open(functions_, slot);
    if (rv != CKR_OK)
        return;
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE classAttr{CKA_CLASS, &cls, sizeof cls};
    if (functions_->C_GetAttributeValue(session.get(), handle, &classAttr, 1) != CKR_OK ||
        cls != CKO_CERTIFICATE)
        return;
    CTokenCert cert;
    cert.slot = slot;
    cert.handle = handle;
    if (readCertAttributes(functions_, session.get(), handle, cert) != CKR_OK)
        return;

    // Whoever imported the certificate may still be writing its "MY" entry with a friendly name.
    std::this_thread::sleep_for(objectCreatedDelay_);
    platform::CertStore my;
    if (my.open(platform::kStoreMy)) {
        // The "MY" entry is matched by the certificate's DER, and its friendly name is copied onto
        // the token object.
        if (auto existing = my.findByDer(cert.value); existing && existing->properties.friendlyName) {
            auto name = *existing->properties.friendlyName;
            CK_ATTRIBUTE a{CKA_VENDOR_FRIENDLY_NAME, name.data(), static_cast<CK_ULONG>(name.size())};
            // A token that refuses the name (too long, or full) still has its certificate registered,
            // with the name it had in "MY".
            if (functions_->C_SetAttributeValue(session.get(), handle, &a, 1) != CKR_OK)
                cert.keptFriendlyName = std::move(name);
        }
    }
    // The session is closed before registerCertificate, which opens sessions of its own.
    session.reset();
    cert.registered = registerCertificate(cert);
    // registerCertificate may have re-read the slot list; find the entry again.
    if (CSlotEntry* e = findLocked(slot))
        e->certificates.push_back(std::move(cert));
}

void CTokenWatcher::objectDestroyed(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle) {
    std::lock_guard lock(lock_);
    CSlotEntry* entry = findLocked(slot);
    if (!entry)
        return;
    auto it = std::find_if(entry->certificates.begin(), entry->certificates.end(),
                           [handle](const CTokenCert& c) { return c.handle == handle; });
    if (it == entry->certificates.end())
        return;
    // A copy is taken because erasing invalidates it; unregisterLocked also re-registers the same
    // certificate held by other slots.
    const CTokenCert cert = *it;
    entry->certificates.erase(it);
    unregisterLocked({&cert, 1});
}

// ---- registration -----------------------------------------------------------------------------------

CK_RV CTokenWatcher::enumerateCertificates(CSlotEntry& entry) {
    std::lock_guard lock(lock_);
    if (!functions_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto [rv, session] = SessionGuard::open(functions_, entry.slot);
    if (rv != CKR_OK)
        return rv;
    {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE templ{CKA_CLASS, &cls, sizeof cls};
        FindGuard find(functions_, session.get());
        // A search that cannot start, or a read that fails for the token's sake, is an error of the
        // enumeration: the insertion is then tried again rather than taken as a token without
        // certificates.
        if (const CK_RV init = find.begin(&templ, 1); init != CKR_OK)
            return init;
        // Iterates until next reports no further handle.
        for (CK_OBJECT_HANDLE h = CK_INVALID_HANDLE; find.next(h);) {
            CTokenCert cert;
            cert.slot = entry.slot;
            cert.handle = h;
            const CK_RV read = readCertAttributes(functions_, session.get(), h, cert);
            // A certificate without a container name (written by another tool) cannot be bound to a key
            // container: it is left out and the others are still taken.
            if (concernsThisObjectOnly(read))
                continue;
            if (read != CKR_OK)
                return read;
            entry.certificates.push_back(std::move(cert));
        }
    }
    // release hands the handle to C_CloseSession so the guard does not close it again; the close
    // result becomes the return value.
    return functions_->C_CloseSession(session.release());
}

std::string_view CTokenWatcher::chooseStoreLocked(const CTokenCert& cert,
                                                  const platform::CertContext& context) {
    // A public key on the token with the certificate's container name and modulus means the key
    // pair is on the token, so the certificate goes to "MY". Otherwise, or without a token, the
    // certificate alone decides.
    if (tokenPresent(cert.slot)) {
        const auto publicKey = subjectPublicKeyBytes(context);
        // The modulus lies inside the key bytes, so a buffer of their size is always large enough
        // and the call cannot report that the buffer is too small.
        std::vector<std::uint8_t> modulus(publicKey.size());
        std::size_t len = modulus.size();
        if (extractRsaModulus(publicKey, modulus.data(), &len) == CKR_OK) {
            modulus.resize(len);
            auto [rv, session] = SessionGuard::open(functions_, cert.slot);
            if (rv == CKR_OK) {
                CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
                std::string container = cert.containerAnsi;
                CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                                        {CKA_VENDOR_CONTAINER_NAME, container.data(),
                                         static_cast<CK_ULONG>(container.size() + 1)},
                                        {CKA_MODULUS, modulus.data(), static_cast<CK_ULONG>(modulus.size())}};
                if (findOne(functions_, session.get(), templ, 3, nullptr))
                    return platform::kStoreMy;
            }
        }
    }
    return storeByCertificate(context);
}

std::uint32_t CTokenWatcher::keySpecLocked(const CTokenCert& cert, const platform::CertContext& context) {
    // Key spec from the token key's CKA_ENCRYPT flag: true gives AT_KEYEXCHANGE and false gives
    // AT_SIGNATURE. Without a token, key or readable flag, the key usage decides.
    if (tokenPresent(cert.slot)) {
        auto [rv, session] = SessionGuard::open(functions_, cert.slot);
        if (rv == CKR_OK) {
            CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
            CK_KEY_TYPE type = CKK_RSA;
            std::vector<std::uint8_t> id = cert.id;
            std::string container = cert.containerAnsi;
            CK_ATTRIBUTE templ[] = {
                {CKA_CLASS, &cls, sizeof cls},
                {CKA_KEY_TYPE, &type, sizeof type},
                {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
                {CKA_VENDOR_CONTAINER_NAME, container.data(), static_cast<CK_ULONG>(container.size() + 1)}};
            CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
            if (findOne(functions_, session.get(), templ, 4, &key)) {
                CK_BBOOL encrypt = CK_FALSE;
                CK_ATTRIBUTE a{CKA_ENCRYPT, &encrypt, sizeof encrypt};
                if (functions_->C_GetAttributeValue(session.get(), key, &a, 1) == CKR_OK)
                    return encrypt ? platform::kAtKeyExchange : platform::kAtSignature;
            }
        }
    }
    return keySpecByKeyUsage(context);
}

std::u16string CTokenWatcher::descriptionLocked(CK_SLOT_ID slot) const {
    const CSlotEntry* e = findLocked(slot);
    return e ? e->description : std::u16string();
}

std::optional<CTokenWatcher::Registration> CTokenWatcher::registrationLocked(CTokenCert& cert) {
    if (!functions_)
        return std::nullopt;
    // Returns nothing for DER that cannot be parsed or for a container path of 260 characters or
    // more.
    auto context = platform::CertContext::fromDer(cert.value);
    if (!context)
        return std::nullopt;
    Registration r;
    r.store = chooseStoreLocked(cert, *context);
    const auto path = containerPath(descriptionLocked(cert.slot), cert.container);
    if (!path)
        return std::nullopt;
    // Stored in cert so that a later unregistration matches "MY" entries by the same key spec.
    cert.keySpec = keySpecLocked(cert, *context);

    r.add.der = cert.value;
    {
        auto [rv, session] = SessionGuard::open(functions_, cert.slot);
        if (rv == CKR_OK) {
            std::vector<std::uint8_t> name;
            // The name on the token takes precedence over keptFriendlyName.
            if (pkcs11::readAttribute(functions_, session.get(), cert.handle, CKA_VENDOR_FRIENDLY_NAME,
                                      name) == CKR_OK &&
                !name.empty())
                r.add.properties.friendlyName = std::move(name);
        }
    }
    if (!r.add.properties.friendlyName && cert.keptFriendlyName)
        r.add.properties.friendlyName = cert.keptFriendlyName;
    // Only "MY" entries carry the container pointer and replace an existing entry; the other
    // stores keep an entry that is already there.
    if (r.store == platform::kStoreMy) {
        r.add.properties.keyProvInfo = platform::KeyProvInfo{*path, std::u16string(kCspProviderName),
                                                             kProvRsaFull, kKeyProvFlags, cert.keySpec};
        r.add.disposition = platform::AddDisposition::ReplaceExisting;
    } else {
        r.add.disposition = platform::AddDisposition::UseExisting;
    }
    return r;
}

bool CTokenWatcher::registerCertificate(CTokenCert& cert) {
    std::lock_guard lock(lock_);
    const auto r = registrationLocked(cert);
    if (!r)
        return false;
    platform::CertStore store;
    // A store that fails to open is counted as an I/O failure.
    const platform::StoreResult result = store.open(r->store)
                                             ? store.add(r->add.der, r->add.properties, r->add.disposition)
                                             : platform::StoreResult::IoError;
    // Only I/O failures flag the slot for a retry; any other non-Ok result only makes the call
    // return false.
    if (result == platform::StoreResult::IoError)
        noteStoreWrite(cert.slot, true);
    return result == platform::StoreResult::Ok;
}

void CTokenWatcher::registerAll(CSlotEntry& entry) {
    std::lock_guard lock(lock_);
    // A token's certificates reach each store in one write: one sync instead of two per certificate.
    std::map<std::string_view, std::vector<std::pair<CTokenCert*, platform::AddRequest>>> byStore;
    for (auto& c : entry.certificates) {
        // A certificate without a registration, such as one with unparsable DER, stays
        // unregistered and does not mark the slot as failed.
        c.registered = false;
        if (auto r = registrationLocked(c))
            byStore[r->store].emplace_back(&c, std::move(r->add));
    }
    bool writeFailed = false;
    for (auto& [name, adds] : byStore) {
        platform::CertStore store;
        if (!store.open(name)) {
            writeFailed = true;
            continue;
        }
        std::vector<platform::AddRequest> requests;
        requests.reserve(adds.size());
        for (const auto& a : adds)
            requests.push_back(a.second);
        // The loop below relies on results being in the same order as requests.
        const auto results = store.addAll(requests);
        for (std::size_t i = 0; i < adds.size(); ++i) {
            adds[i].first->registered = results[i] == platform::StoreResult::Ok;
            writeFailed = writeFailed || results[i] == platform::StoreResult::IoError;
        }
    }
    // Called on every pass, so a pass without failures clears the slot's registrationFailed flag.
    noteStoreWrite(entry.slot, writeFailed);
}

void CTokenWatcher::noteStoreWrite(CK_SLOT_ID slot, bool failed) {
    std::lock_guard lock(lock_);
    // The flag is written only when failing or when it was already set, so a success on a slot
    // that never failed changes nothing.
    if (CSlotEntry* e = findLocked(slot); e && (failed || e->registrationFailed))
        e->registrationFailed = failed;
    if (!failed)
        return;
    // The message is printed once per run of failures; retryFailedRegistrations re-arms it after a
    // full success.
    if (!storeWriteFailing_) {
        storeWriteFailing_ = true;
        std::fprintf(stderr,
                     "Certificate Register: the certificate stores in %s cannot be written; the "
                     "token's certificates are registered as soon as they can\n",
                     (platform::userDataDir() / "certstores").c_str());
    }
    // Emitted on every failure, not only the first.
    emit registrationRetryNeeded();
}

bool CTokenWatcher::hasFailedRegistrations() const {
    std::lock_guard lock(lock_);
    return std::any_of(slots_.begin(), slots_.end(),
                       [](const CSlotEntry& e) { return e.registrationFailed; });
}

// Returns true when no slot is left with a failed registration.
bool CTokenWatcher::retryFailedRegistrations() {
    std::lock_guard lock(lock_);
    bool left = false;
    for (auto& e : slots_) {
        if (e.registrationFailed) {
            registerAll(e);
            left = left || e.registrationFailed;
        }
    }
    if (!left)
        storeWriteFailing_ = false;
    return !left;
}

void CTokenWatcher::unregisterLocked(std::span<const CTokenCert> certs) {
    if (certs.empty())
        return;
    // One look at the store for all of them, through its index: only the entries of providers whose
    // name contains ours are read.
    platform::CertStore my;
    if (my.open(platform::kStoreMy)) {
        struct Doomed {
            std::u16string path;
            const CTokenCert* cert;
        };
        // Certificates whose container path would be too long are left out, so their entries are
        // not deleted.
        std::vector<Doomed> paths;
        for (const auto& cert : certs)
            if (auto path = containerPath(descriptionLocked(cert.slot), cert.container))
                paths.push_back({std::move(*path), &cert});
        if (!paths.empty())
            my.removeEntriesOfProviders(providerContainsOurs, [&](const std::string&,
                                                                  const platform::CertProperties& props) {
                return std::any_of(paths.begin(), paths.end(), [&](const auto& p) {
                    return unregisterDeletes(*props.keyProvInfo, p.path, p.cert->container, p.cert->keySpec);
                });
            });
    }
    // Another present token may hold the same certificate: give the entry back to it.
    for (const auto& cert : certs) {
        // Matching is by identical DER, and each copy found on another slot is registered again.
        for (auto& other : slots_) {
            if (other.slot == cert.slot)
                continue;
            for (auto& c : other.certificates)
                if (c.value == cert.value)
                    c.registered = registerCertificate(c);
        }
    }
}

void CTokenWatcher::unregisterCertificatesLocked(CSlotEntry& entry) {
    // The moved-from vector is cleared so the entry is certainly left without certificates.
    std::vector<CTokenCert> certs = std::move(entry.certificates);
    entry.certificates.clear();
    for (auto& c : certs)
        c.registered = false;
    unregisterLocked(certs);
}

// Removes every "MY" entry whose provider is exactly ours (case ignored), whatever its container;
// load runs it to clear entries left by a run that was killed.
void CTokenWatcher::purge() {
    platform::CertStore my;
    if (!my.open(platform::kStoreMy))
        return;
    my.removeEntriesOfProviders(providerIsOurs,
                                [](const std::string&, const platform::CertProperties&) { return true; });
}

// ---- PIN dialog -------------------------------------------------------------------------------------

CK_RV CTokenWatcher::changeUserPin(CK_SLOT_ID slot, std::u16string_view oldPin, std::u16string_view newPin) {
    // functions_ is read once and no lock is taken.
    CK_FUNCTION_LIST* f = functions_;
    if (!f)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    Utf8Pin oldBytes(oldPin);
    Utf8Pin newBytes(newPin);
    auto [rv, session] = SessionGuard::open(f, slot);
    if (rv != CKR_OK)
        return rv;
    // The logout result is ignored; it puts the session in the logged-out state before the login.
    f->C_Logout(session.get());
    rv = f->C_Login(session.get(), CKU_USER, oldBytes.data(), oldBytes.size());
    if (rv == CKR_OK)
        rv = f->C_SetPIN(session.get(), oldBytes.data(), oldBytes.size(), newBytes.data(), newBytes.size());
    // The session closes before returning, and the Utf8Pin destructors then wipe both PINs.
    session.reset();
    return rv;
}

CK_RV CTokenWatcher::userPinTriesLeft(CK_SLOT_ID slot, int* tries) {
    if (!tries)
        return CKR_ARGUMENTS_BAD;
    if (!aux_ || !aux_->getPinTries)
        return CKR_FUNCTION_NOT_SUPPORTED;
    CK_BYTE record[4] = {0, 0, 0, 0};
    // The module fills a four-byte record, and the user's count is the byte at
    // CV5_TRIES_USER_BYTE.
    const CK_RV rv = aux_->getPinTries(static_cast<std::uint32_t>(slot), record);
    if (rv == CKR_OK)
        *tries = record[CV5_TRIES_USER_BYTE];
    return rv;
}

// Either output pointer may be null, and it is then skipped.
CK_RV CTokenWatcher::pinLengthLimits(CK_SLOT_ID slot, unsigned long* minLen, unsigned long* maxLen) {
    if (!functions_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_TOKEN_INFO info{};
    const CK_RV rv = functions_->C_GetTokenInfo(slot, &info);
    if (rv == CKR_OK) {
        if (minLen)
            *minLen = info.ulMinPinLen;
        if (maxLen)
            *maxLen = info.ulMaxPinLen;
    }
    return rv;
}

} // namespace cv5::daemon
