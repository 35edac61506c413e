// Sessions, login states and the PIN functions.
#include <optional>
#include <string_view>

#include "pkcs11/vendor.h"
#include "vtoken/core/pin.h"
#include "vtoken/core/token_ops.h"
#include "vtoken/module/module.h"

namespace cv5::vtoken {

namespace {

std::string_view pinText(CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    // A null PIN becomes empty whatever the length. Callers reject a null PIN with a nonzero
    // length first.
    return pin ? std::string_view(reinterpret_cast<const char*>(pin), len) : std::string_view();
}

// Checks a PIN against its record inside a transaction: a wrong PIN costs a
// try (and is written even though the call fails), a right one restores them.
// known: the outcome of checkPin when it was already computed on this same state.
CK_RV verifyPin(Transaction& tx, PinRecord& record, std::string_view pin, std::optional<bool> known = {}) {
    // A locked record consumes no try and writes nothing, even when the PIN is right.
    if (record.triesLeft == 0) {
        tx.write = false;
        return CKR_PIN_LOCKED;
    }
    if (!(known ? *known : checkPin(record, pin))) {
        --record.triesLeft;
        tx.writeOnError = true;
        return record.triesLeft == 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    }
    // A right PIN with all tries left changes nothing, so the write is skipped. Otherwise the
    // counter is restored to maxTries.
    if (record.triesLeft == record.maxTries)
        tx.write = false;
    record.triesLeft = record.maxTries;
    return CKR_OK;
}

// beforeCommit is set by the caller; initToken uses true for its begin event and false for its
// done event.
Event progress(uint32_t slot, uint32_t code, bool beforeCommit) {
    Event e;
    e.slot = slot;
    e.code = code;
    e.beforeCommit = beforeCommit;
    return e;
}

} // namespace

// Sessions are matched on serial and id only, not epoch. rwOnly restricts the count to read/write
// sessions.
size_t Module::sessionCountLocked(const Token& token, bool rwOnly) const {
    size_t n = 0;
    for (const auto& [h, s] : sessions_)
        if (s.serial == token.serial && s.id == token.id && (!rwOnly || s.readWrite))
            ++n;
    return n;
}

// The token identity is copied before erasing, because the iterator and its session are gone
// afterwards. The session's own objects go next, then the token's login if this was its last
// session.
void Module::eraseSessionLocked(std::map<CK_SESSION_HANDLE, Session>::iterator it) {
    const CK_SESSION_HANDLE handle = it->first;
    const std::string serial = it->second.serial;
    const Bytes id = it->second.id;
    sessions_.erase(it);
    for (auto o = sessionObjects_.begin(); o != sessionObjects_.end();)
        o = o->second.owner == handle ? sessionObjects_.erase(o) : std::next(o);
    dropSessionsOfLocked(serial, id);
}

// A login is kept while any session of the same serial and id remains. It is dropped only if the
// stored login carries this id.
void Module::dropSessionsOfLocked(const std::string& serial, const Bytes& id) {
    for (const auto& [h, s] : sessions_)
        if (s.serial == serial && s.id == id)
            return;
    if (auto it = logins_.find(serial); it != logins_.end() && it->second.id == id)
        logins_.erase(it);
}

// A login entry counts only for the same epoch and id. After initToken bumps the epoch, an old
// entry no longer applies, even before it is erased.
const Module::Login* Module::loginLocked(const Token& token) const {
    auto it = logins_.find(token.serial);
    if (it == logins_.end() || it->second.epoch != token.epoch || it->second.id != token.id)
        return nullptr;
    return &it->second;
}

bool Module::userLoggedInLocked(const Token& token) const {
    const Login* l = loginLocked(token);
    return l && l->user == CKU_USER;
}

// Every session-based call begins here. It advances call_, which ages wholeLocked's cache, and
// refreshes the state. A session whose token has changed slot or epoch is erased on the spot,
// returning CKR_DEVICE_REMOVED if its slot is now empty and CKR_SESSION_HANDLE_INVALID otherwise.
CK_RV Module::bindLocked(CK_SESSION_HANDLE handle, Bound& out) {
    ++call_;
    if (CK_RV rv = refreshLocked(); rv != CKR_OK)
        return rv;
    auto it = sessions_.find(handle);
    if (it == sessions_.end())
        return CKR_SESSION_HANDLE_INVALID;
    const Token* token = state_->findToken(it->second.serial, it->second.id);
    if (!token || token->slot != it->second.slot || token->epoch != it->second.epoch) {
        // The token was pulled, re-initialised or deleted (and maybe made again) since the session was
        // opened.
        const bool present = state_->inSlot(static_cast<uint32_t>(it->second.slot)) != nullptr;
        eraseSessionLocked(it);
        return present ? CKR_SESSION_HANDLE_INVALID : CKR_DEVICE_REMOVED;
    }
    out.session = &it->second;
    out.token = token;
    out.handle = handle;
    return CKR_OK;
}

CK_RV Module::openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Token* token = nullptr;
    if (CK_RV rv = tokenInSlotLocked(slot, token); rv != CKR_OK)
        return rv;
    if (!session)
        return CKR_ARGUMENTS_BAD;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    const Login* login = loginLocked(*token);
    // While the SO is logged in, only read/write sessions may be opened, in line with login
    // refusing an SO login while read-only sessions exist.
    if (login && login->user == CKU_SO && !(flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_WRITE_SO_EXISTS;
    // At most 64 sessions per token (serial and id) are allowed across all slots and modes.
    if (sessionCountLocked(*token, false) >= 64)
        return CKR_SESSION_COUNT;
    Session s;
    s.slot = slot;
    s.serial = token->serial;
    s.id = token->id;
    s.epoch = token->epoch;
    s.readWrite = (flags & CKF_RW_SESSION) != 0;
    const CK_SESSION_HANDLE handle = nextSession_++;
    sessions_[handle] = std::move(s);
    *session = handle;
    return CKR_OK;
}

// Unlike the other calls, this one neither refreshes nor binds, so it works even for a session
// whose token has gone.
CK_RV Module::closeSession(CK_SESSION_HANDLE session) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = sessions_.find(session);
    if (it == sessions_.end())
        return CKR_SESSION_HANDLE_INVALID;
    eraseSessionLocked(it);
    return CKR_OK;
}

CK_RV Module::closeAllSessions(CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (CK_RV rv = refreshLocked(); rv != CKR_OK)
        return rv;
    if (slot < 1 || slot > state_->slotCount)
        return CKR_SLOT_ID_INVALID;
    for (auto it = sessions_.begin(); it != sessions_.end();)
        if (it->second.slot == slot)
            eraseSessionLocked(it++);
        else
            ++it;
    return CKR_OK;
}

CK_RV Module::getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    const Login* login = loginLocked(*b.token);
    info->slotID = b.session->slot;
    info->flags = CKF_SERIAL_SESSION | (b.session->readWrite ? CKF_RW_SESSION : 0);
    info->ulDeviceError = 0;
    // A login applies to every session of the token. An SO login always reports the read/write SO
    // state, since read-only sessions cannot coexist with it.
    if (login && login->user == CKU_SO)
        info->state = CKS_RW_SO_FUNCTIONS;
    else if (login)
        info->state = b.session->readWrite ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
    else
        info->state = b.session->readWrite ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    return CKR_OK;
}

CK_RV Module::login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (userType != CKU_USER && userType != CKU_SO)
        return CKR_USER_TYPE_INVALID;
    if (!pin && pinLen > 0)
        return CKR_ARGUMENTS_BAD;
    if (const Login* l = loginLocked(*b.token))
        return l->user == userType ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    // An SO login is refused while any read-only session exists, which shows as fewer read/write
    // sessions than sessions.
    if (userType == CKU_SO && sessionCountLocked(*b.token, false) != sessionCountLocked(*b.token, true))
        return CKR_SESSION_READ_ONLY_EXISTS;
    if (userType == CKU_USER && !b.token->user.set)
        return CKR_USER_PIN_NOT_INITIALIZED;
    const std::string serial = b.token->serial;
    const Bytes id = b.token->id;
    const uint64_t epoch = b.token->epoch;
    const auto pinValue = pinText(pin, pinLen);
    std::optional<bool> pinOk;
    // A login that changes nothing (right PIN, no try used) reads the state without copying it.
    auto look = [&](const State& state) -> std::optional<CK_RV> {
        const Token* t = state.findToken(serial, id);
        if (!t || t->epoch != epoch)
            return CKR_DEVICE_REMOVED;
        const PinRecord& record = userType == CKU_SO ? t->so : t->user;
        if (record.triesLeft == 0)
            return CKR_PIN_LOCKED;
        pinOk = checkPin(record, pinValue);
        if (*pinOk && record.triesLeft == record.maxTries)
            return CKR_OK;
        return std::nullopt;
    };
    CK_RV rv = store_->update(look, [&](Transaction& tx) {
        Token* t = tx.state.findToken(serial, id);
        if (!t || t->epoch != epoch) {
            tx.write = false;
            return CKR_DEVICE_REMOVED;
        }
        return verifyPin(tx, userType == CKU_SO ? t->so : t->user, pinValue, pinOk);
    });
    // The login is recorded per serial with the epoch and id it was made on, so it covers every
    // session of that token.
    if (rv == CKR_OK)
        logins_[serial] = Login{userType, epoch, id};
    refreshLocked();
    return rv;
}

CK_RV Module::logout(CK_SESSION_HANDLE session) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!loginLocked(*b.token))
        return CKR_USER_NOT_LOGGED_IN;
    // Private session objects of all sessions on the token are dropped, not only this session's,
    // since the login was shared.
    logins_.erase(b.token->serial);
    dropPrivateSessionObjectsLocked(b.token->serial);
    return CKR_OK;
}

CK_RV Module::initToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Token* token = nullptr;
    if (CK_RV rv = tokenInSlotLocked(slot, token); rv != CKR_OK)
        return rv;
    if (!label || (!pin && pinLen > 0))
        return CKR_ARGUMENTS_BAD;
    // Any open session on the token blocks initialisation.
    if (sessionCountLocked(*token, false) > 0)
        return CKR_SESSION_EXISTS;
    const std::string serial = token->serial;
    // The label is read as exactly 32 bytes, so the caller must supply that many.
    const std::string newLabel = normalizeLabel(std::string_view(reinterpret_cast<const char*>(label), 32));
    const auto soPin = pinText(pin, pinLen);
    bool begun = false;
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findSerial(serial);
        // The token is found by serial and must still be in the requested slot.
        if (!t || t->slot != slot) {
            tx.write = false;
            return CKR_TOKEN_NOT_PRESENT;
        }
        if (t->so.set) {
            if (CK_RV prv = verifyPin(tx, t->so, soPin); prv != CKR_OK)
                return prv;
        } else {
            // A blank token takes the SO PIN it is first initialised with.
            if (!pinLengthOk(soPin.size())) {
                tx.write = false;
                return CKR_PIN_LEN_RANGE;
            }
            if (!vtoken::setPin(t->so, soPin, t->so.maxTries ? t->so.maxTries : kDefaultSoTries))
                return CKR_FUNCTION_FAILED;
        }
        // The write is forced because verifyPin clears it for a right PIN with full tries. Past
        // this point, begun marks that initialisation has started.
        tx.write = true;
        begun = true;
        tx.events.push_back(progress(t->slot, CV5_EVENT_INIT_BEGIN, true));
        for (auto h : t->objects.handles())
            removeObject(tx, *t, h);
        t->label = newLabel;
        t->flags = (t->flags | CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED) &
                   ~(CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED);
        const uint32_t userMax = t->user.maxTries ? t->user.maxTries : kDefaultUserTries;
        // The user PIN is reset to unset but keeps its try limit, or takes the default when there
        // was none.
        t->user = PinRecord{};
        t->user.maxTries = t->user.triesLeft = userMax;
        // Bumping the epoch ends any logins, sessions and session objects tied to the old token
        // contents.
        ++t->epoch;
        tx.events.push_back(progress(t->slot, CV5_EVENT_INIT_DONE, false));
        return CKR_OK;
    });
    // Only a device error after initialisation began gets a separate no-write transaction that
    // posts CV5_EVENT_INIT_FAILED.
    if (rv == CKR_DEVICE_ERROR && begun) {
        store_->update([&](Transaction& tx) {
            tx.write = false;
            tx.events.push_back(progress(static_cast<uint32_t>(slot), CV5_EVENT_INIT_FAILED, false));
            return CKR_OK;
        });
    }
    refreshLocked();
    return rv;
}

CK_RV Module::initPin(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    const Login* login = loginLocked(*b.token);
    // Only a logged-in SO may set the user PIN, and only from a read/write session.
    if (!login || login->user != CKU_SO)
        return CKR_USER_NOT_LOGGED_IN;
    if (!b.session->readWrite)
        return CKR_SESSION_READ_ONLY;
    if (!pin && pinLen > 0)
        return CKR_ARGUMENTS_BAD;
    if (!pinLengthOk(pinLen))
        return CKR_PIN_LEN_RANGE;
    const std::string serial = b.token->serial;
    const Bytes id = b.token->id;
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findToken(serial, id);
        if (!t)
            return CKR_DEVICE_REMOVED;
        if (!vtoken::setPin(t->user, pinText(pin, pinLen),
                            t->user.maxTries ? t->user.maxTries : kDefaultUserTries))
            return CKR_FUNCTION_FAILED;
        // The new user PIN is marked as to be changed; setPin clears that once the user changes
        // it.
        t->flags |= CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED;
        return CKR_OK;
    });
    refreshLocked();
    return rv;
}

CK_RV Module::setPin(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen,
                     CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!b.session->readWrite)
        return CKR_SESSION_READ_ONLY;
    if ((!oldPin && oldLen > 0) || (!newPin && newLen > 0))
        return CKR_ARGUMENTS_BAD;
    const Login* login = loginLocked(*b.token);
    // With an SO login the SO PIN changes. Otherwise the user PIN changes, even in a session with
    // no login.
    const bool so = login && login->user == CKU_SO;
    if (!so && !b.token->user.set)
        return CKR_USER_PIN_NOT_INITIALIZED;
    if (!pinLengthOk(newLen))
        return CKR_PIN_LEN_RANGE;
    const std::string serial = b.token->serial;
    const Bytes id = b.token->id;
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findToken(serial, id);
        if (!t) {
            tx.write = false;
            return CKR_DEVICE_REMOVED;
        }
        PinRecord& record = so ? t->so : t->user;
        // A wrong old PIN consumes a try just as in login.
        if (CK_RV prv = verifyPin(tx, record, pinText(oldPin, oldLen)); prv != CKR_OK)
            return prv;
        // The write is forced so the new PIN is stored even when verifyPin skipped writing.
        tx.write = true;
        if (!vtoken::setPin(record, pinText(newPin, newLen), record.maxTries))
            return CKR_FUNCTION_FAILED;
        if (!so)
            t->flags &= ~CKF_USER_PIN_TO_BE_CHANGED;
        return CKR_OK;
    });
    refreshLocked();
    return rv;
}

} // namespace cv5::vtoken
