// Object creation and destruction, attributes and searches.
#include <algorithm>
#include <cstring>

#include "vtoken/core/object_log.h"
#include "vtoken/core/templates.h"
#include "vtoken/core/token_ops.h"
#include "vtoken/module/module.h"

namespace cv5::vtoken {

namespace {

// Worst first: what a caller most needs to know when several attributes fail.
CK_RV worse(CK_RV current, CK_RV next) {
    auto rank = [](CK_RV rv) {
        switch (rv) {
        case CKR_ATTRIBUTE_SENSITIVE:
            return 3;
        case CKR_ATTRIBUTE_TYPE_INVALID:
            return 2;
        case CKR_BUFFER_TOO_SMALL:
            return 1;
        default:
            return 0;
        }
    };
    return rank(next) > rank(current) ? next : current;
}

} // namespace

// Public objects are visible to every session; private ones only while a CKU_USER login is active
// for this token, so an SO login alone does not reveal them.
bool Module::visibleLocked(const Token& token, const Object& obj) const {
    return !obj.isPrivate() || userLoggedInLocked(token);
}

// A session object is reachable only from the token identity it was created on (serial, id and
// epoch) and only while visible. A token whose epoch has since moved on, as initToken does, leaves
// its old session objects unreachable here.
Module::SessionObject* Module::sessionObjectLocked(const Bound& b, CK_OBJECT_HANDLE handle) {
    auto it = sessionObjects_.find(handle);
    if (it == sessionObjects_.end() || it->second.serial != b.token->serial || it->second.id != b.token->id ||
        it->second.epoch != b.token->epoch || !visibleLocked(*b.token, it->second.object))
        return nullptr;
    return &it->second;
}

// Summaries hold only part of an object, so the full one is loaded and cached in loaded_ by
// handle. A cached copy counts only if it came from the same file and offset. It returns nullptr
// when loading fails.
const Object* Module::wholeLocked(const Object& obj) const {
    if (!obj.summary())
        return &obj;
    if (auto it = loaded_.find(obj.handle); it != loaded_.end()) {
        if (it->second.file == obj.file && it->second.offset == obj.offset) {
            // Stamping the entry with the current call keeps the eviction below from removing it
            // while this call may still use the pointer.
            it->second.call = call_;
            return &it->second.object;
        }
        // A different file or offset means the stored object was rewritten, so the old copy is
        // stale.
        loaded_.erase(it);
    }
    Object whole;
    if (!loadObject(obj, whole))
        return nullptr;
    // Eviction runs at 32 or more entries and drops only entries not touched in the current call
    // (bindLocked bumps call_ once per API call). Entries used in this call survive, so the cache
    // can grow past 32 within one call.
    if (loaded_.size() >= 32)
        for (auto it = loaded_.begin(); it != loaded_.end();)
            it = it->second.call != call_ ? loaded_.erase(it) : std::next(it);
    Loaded& slot = loaded_[obj.handle];
    slot.object = std::move(whole);
    slot.file = obj.file;
    slot.offset = obj.offset;
    slot.call = call_;
    return &slot.object;
}

// Token objects are searched before session objects. Visibility is checked before a summary is
// loaded, so hidden objects are never read from the store.
const Object* Module::objectLocked(const Bound& b, CK_OBJECT_HANDLE handle) const {
    if (const Object* obj = b.token->objects.find(handle))
        return visibleLocked(*b.token, *obj) ? wholeLocked(*obj) : nullptr;
    auto* self = const_cast<Module*>(this);
    SessionObject* so = self->sessionObjectLocked(b, handle);
    return so ? &so->object : nullptr;
}

// This is like objectLocked but never loads a summary, so findObjects can cheaply test whether a
// handle still resolves.
bool Module::presentLocked(const Bound& b, CK_OBJECT_HANDLE handle) const {
    if (const Object* obj = b.token->objects.find(handle))
        return visibleLocked(*b.token, *obj);
    return const_cast<Module*>(this)->sessionObjectLocked(b, handle) != nullptr;
}

// The session is bound before arguments are judged. An invalid session therefore wins over bad
// arguments, and bad arguments win over an unknown handle.
CK_RV Module::bindObjectLocked(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, bool argumentsOk, Bound& b,
                               const Object*& obj) {
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!argumentsOk)
        return CKR_ARGUMENTS_BAD;
    obj = objectLocked(b, handle);
    return obj ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

CK_RV Module::mayWriteLocked(const Bound& b, bool tokenObject, bool privateObject) const {
    // Token objects need a read/write session; private ones the user, in any session.
    if (tokenObject && !b.session->readWrite)
        return CKR_SESSION_READ_ONLY;
    // Only a CKU_USER login passes. An SO login does not allow private objects.
    if (privateObject && !userLoggedInLocked(*b.token))
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

// A template without a true CKA_TOKEN becomes a session object: it takes the next handle, is owned
// by session b.handle and is tagged with the token identity. eraseSessionLocked removes it with
// that session. Token objects go through a store transaction, where addObject sets the handle.
CK_RV Module::storeObjectLocked(const Bound& b, AttributeMap attrs, CK_OBJECT_HANDLE& handle) {
    const Object probe{0, attrs};
    if (!probe.flag(CKA_TOKEN, false)) {
        handle = nextSessionObject_++;
        SessionObject& so = sessionObjects_[handle];
        so.owner = b.handle;
        so.serial = b.token->serial;
        so.id = b.token->id;
        so.epoch = b.token->epoch;
        so.object = Object{handle, std::move(attrs)};
        return CKR_OK;
    }
    // The token identity is copied into locals so the transaction compares against fixed values.
    // Inside it, a token that is gone or has a new epoch yields CKR_DEVICE_REMOVED with nothing
    // written.
    const std::string serial = b.token->serial;
    const Bytes id = b.token->id;
    const uint64_t epoch = b.token->epoch;
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findToken(serial, id);
        if (!t || t->epoch != epoch) {
            tx.write = false;
            return CKR_DEVICE_REMOVED;
        }
        return addObject(tx, *t, std::move(attrs), handle);
    });
    // State is refreshed whether or not the update succeeded. The update's own result is what gets
    // returned.
    refreshLocked();
    return rv;
}

// Matching is by serial only, so private session objects of every session on that token go,
// whatever their owner.
void Module::dropPrivateSessionObjectsLocked(const std::string& serial) {
    for (auto it = sessionObjects_.begin(); it != sessionObjects_.end();)
        it = it->second.serial == serial && it->second.object.isPrivate() ? sessionObjects_.erase(it)
                                                                          : std::next(it);
}

CK_RV Module::createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                           CK_OBJECT_HANDLE_PTR object) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    // A null template is accepted only with a zero count.
    if ((!tmpl && count > 0) || !object)
        return CKR_ARGUMENTS_BAD;
    AttributeMap given;
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes value;
        if (CK_RV rv = normalizeValue(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen, value); rv != CKR_OK)
            return rv;
        // emplace fails on a repeated type, so naming an attribute twice is rejected rather than
        // resolved.
        if (!given.emplace(tmpl[i].type, std::move(value)).second)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    // The session's rights first: a caller without them learns nothing about the template.
    const Object wanted{0, given};
    // When CKA_PRIVATE is absent, private and secret keys default to private. So
    // {CLASS=SECRET_KEY} needs a user login, while {CLASS=DATA} does not.
    const bool secretClass =
        wanted.objectClass() == CKO_PRIVATE_KEY || wanted.objectClass() == CKO_SECRET_KEY;
    if (CK_RV rv = mayWriteLocked(b, wanted.flag(CKA_TOKEN, false), wanted.flag(CKA_PRIVATE, secretClass));
        rv != CKR_OK)
        return rv;
    AttributeMap attrs;
    // buildObject validates and completes the template only after the rights check, so its errors
    // reach callers that already have the rights.
    if (CK_RV rv = buildObject(given, b.token->maxRsaBits, attrs); rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = storeObjectLocked(b, std::move(attrs), handle);
    if (rv == CKR_OK)
        *object = handle;
    return rv;
}

CK_RV Module::copyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                         CK_ULONG count, CK_OBJECT_HANDLE_PTR copy) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    const Object* source = nullptr;
    if (CK_RV rv = bindObjectLocked(session, object, (tmpl || count == 0) && copy, b, source); rv != CKR_OK)
        return rv;
    // CKA_COPYABLE defaults to true when the source lacks it.
    if (!source->flag(CKA_COPYABLE, true))
        return CKR_ACTION_PROHIBITED;
    AttributeMap attrs = source->attrs;
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes value;
        if (CK_RV rv = normalizeValue(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen, value); rv != CKR_OK)
            return rv;
        const CK_ATTRIBUTE_TYPE type = tmpl[i].type;
        // Template values equal to the source's are always accepted, even for attributes that
        // could not be changed.
        const bool same = source->find(type) && *source->find(type) == value;
        // Where the copy lives and who may see it are chosen freely; everything else as on
        // C_SetAttributeValue.
        if (type == CKA_TOKEN || type == CKA_PRIVATE) {
        } else if (type == CKA_CLASS) {
            // A copy is of its original's class.
            if (!same)
                return CKR_ATTRIBUTE_READ_ONLY;
        } else if (type == CKA_MODIFIABLE) {
            // Turning CKA_MODIFIABLE off is always allowed; turning it on only when the source is
            // modifiable. For example, a source with MODIFIABLE=false and a template with
            // MODIFIABLE=true gives CKR_ATTRIBUTE_READ_ONLY.
            if (!value.empty() && value[0] != CK_FALSE && !source->flag(CKA_MODIFIABLE, true))
                return CKR_ATTRIBUTE_READ_ONLY;
        } else if (!same) {
            // checkSettable is asked about a copy forced to be modifiable, so a non-modifiable
            // source does not by itself block changes in the copy. Attributes that are read-only
            // on their own still fail, reported as CKR_TEMPLATE_INCONSISTENT.
            Object unlocked = *source;
            unlocked.attrs[CKA_MODIFIABLE] = boolBytes(true);
            if (CK_RV rv = checkSettable(unlocked, type, value); rv != CKR_OK)
                return rv == CKR_ATTRIBUTE_READ_ONLY ? CKR_TEMPLATE_INCONSISTENT : rv;
        }
        attrs[type] = std::move(value);
    }
    const Object wanted{0, attrs};
    // Rights are judged on the merged attributes, so a template that moves the copy onto the token
    // or makes it private is checked as such.
    if (CK_RV rv = mayWriteLocked(b, wanted.flag(CKA_TOKEN, false), wanted.isPrivate()); rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = storeObjectLocked(b, std::move(attrs), handle);
    if (rv == CKR_OK)
        *copy = handle;
    return rv;
}

CK_RV Module::destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    const Object* obj = nullptr;
    if (CK_RV rv = bindObjectLocked(session, object, true, b, obj); rv != CKR_OK)
        return rv;
    // Whether the handle is in the token's table decides how it is removed. Any other resolved
    // handle is a session object, deleted directly.
    const bool onToken = b.token->objects.count(object) != 0;
    if (CK_RV rv = mayWriteLocked(b, onToken, obj->isPrivate()); rv != CKR_OK)
        return rv;
    // CKA_DESTROYABLE defaults to true. This check comes after the rights check, so callers
    // without rights get the rights error first.
    if (!obj->flag(CKA_DESTROYABLE, true))
        return CKR_ACTION_PROHIBITED;
    if (!onToken) {
        sessionObjects_.erase(object);
        return CKR_OK;
    }
    const std::string serial = b.token->serial;
    const Bytes id = b.token->id;
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findToken(serial, id);
        // The handle is looked up again in the transaction's state, since the stored token may
        // differ from the cached one. If it is missing, nothing is written.
        if (!t || !t->objects.count(object)) {
            tx.write = false;
            return CKR_OBJECT_HANDLE_INVALID;
        }
        removeObject(tx, *t, object);
        return CKR_OK;
    });
    refreshLocked();
    return rv;
}

CK_RV Module::getObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    const Object* obj = nullptr;
    // A null size pointer yields CKR_ARGUMENTS_BAD only after the session and handle are bound.
    // The size is computed from the full object, because objectLocked loads summaries.
    if (CK_RV rv = bindObjectLocked(session, object, size != nullptr, b, obj); rv != CKR_OK)
        return rv;
    *size = objectSize(obj->attrs);
    return CKR_OK;
}

CK_RV Module::getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                                CK_ULONG count) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    const Object* obj = nullptr;
    if (CK_RV rv = bindObjectLocked(session, object, tmpl || count == 0, b, obj); rv != CKR_OK)
        return rv;
    // Every entry is processed even after a failure. Failed entries get
    // CK_UNAVAILABLE_INFORMATION, and the result is the worst rank seen. For example, missing +
    // sensitive + too small returns CKR_ATTRIBUTE_SENSITIVE with all three lengths marked
    // unavailable.
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = tmpl[i];
        const Bytes* value = obj->find(a.type);
        if (!value) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = worse(result, CKR_ATTRIBUTE_TYPE_INVALID);
        } else if (isSensitive(*obj, a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = worse(result, CKR_ATTRIBUTE_SENSITIVE);
        } else if (!a.pValue) {
            a.ulValueLen = value->size();
        } else if (a.ulValueLen < value->size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = worse(result, CKR_BUFFER_TOO_SMALL);
        } else {
            // memcpy with a null source is undefined even for zero bytes, so an empty value only
            // sets the length.
            if (!value->empty())
                std::memcpy(a.pValue, value->data(), value->size());
            a.ulValueLen = value->size();
        }
    }
    return result;
}

CK_RV Module::setAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                                CK_ULONG count) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    const Object* target = nullptr;
    if (CK_RV rv = bindObjectLocked(session, object, tmpl || count == 0, b, target); rv != CKR_OK)
        return rv;
    // Session objects can be changed from read-only sessions; token objects need a read/write
    // session.
    SessionObject* inSession = sessionObjectLocked(b, object);
    if (!inSession && !b.session->readWrite)
        return CKR_SESSION_READ_ONLY;
    AttributeMap changes;
    // Every entry is checked against the current object before anything is applied, so one bad
    // entry leaves the object unchanged. A repeated type keeps its last value.
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes value;
        if (CK_RV rv = normalizeValue(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen, value); rv != CKR_OK)
            return rv;
        if (CK_RV rv = checkSettable(*target, tmpl[i].type, value); rv != CKR_OK)
            return rv;
        changes[tmpl[i].type] = std::move(value);
    }
    if (inSession) {
        for (auto& [type, value] : changes)
            inSession->object.attrs[type] = std::move(value);
        return CKR_OK;
    }
    const std::string serial = b.token->serial;
    const Bytes id = b.token->id;
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findToken(serial, id);
        // The stored entry may be a summary, so the full object is loaded before merging the
        // changes.
        const Object* stored = t ? t->objects.find(object) : nullptr;
        if (!stored) {
            tx.write = false;
            return CKR_OBJECT_HANDLE_INVALID;
        }
        Object whole;
        if (!loadObject(*stored, whole)) {
            tx.write = false;
            return CKR_DEVICE_ERROR;
        }
        AttributeMap next = whole.attrs;
        for (auto& [type, value] : changes)
            next[type] = value;
        const uint64_t before = objectSize(whole.attrs);
        const uint64_t after = objectSize(next);
        // Growth is tested only when the object gets bigger, which keeps the unsigned subtraction
        // from wrapping. For example, 400 to 520 bytes needs 120 free; shrinking is always
        // allowed.
        if (after > before && after - before > t->freeMemory()) {
            tx.write = false;
            return CKR_DEVICE_MEMORY;
        }
        t->objects.put(Object{object, std::move(next)});
        // For example, with usedBytes 1000, an object going from 400 to 360 bytes leaves 960.
        t->usedBytes = t->usedBytes - before + after;
        // The change event is queued only for a token with a nonzero slot.
        if (t->slot != 0) {
            Event e;
            e.slot = t->slot;
            e.code = CV5_EVENT_OBJECT_CHANGED;
            e.param = static_cast<uint32_t>(object);
            tx.events.push_back(e);
        }
        return CKR_OK;
    });
    refreshLocked();
    return rv;
}

CK_RV Module::findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!tmpl && count > 0)
        return CKR_ARGUMENTS_BAD;
    // Only one search per session may be open; findObjectsFinal ends it.
    if (b.session->findActive)
        return CKR_OPERATION_ACTIVE;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> wanted;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!tmpl[i].pValue && tmpl[i].ulValueLen > 0)
            return CKR_ARGUMENTS_BAD;
        const auto* p = static_cast<const uint8_t*>(tmpl[i].pValue);
        // Values are compared byte for byte as given. Only 4-byte CK_ULONG values are widened, so
        // they also match stored 8-byte values.
        Bytes value(p, p + tmpl[i].ulValueLen);
        // CK_ULONG values match whether given in 4 or 8 bytes.
        if (isUlongAttribute(tmpl[i].type) && tmpl[i].ulValueLen == sizeof(uint32_t))
            normalizeValue(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen, value);
        wanted.emplace_back(tmpl[i].type, std::move(value));
    }
    // The search result is taken as a snapshot now. Token objects come first in forEach order,
    // then the token's session objects. An empty template matches every visible object.
    b.session->found.clear();
    auto consider = [&](CK_OBJECT_HANDLE handle, const Object& obj) {
        if (!visibleLocked(*b.token, obj))
            return;
        // A summary answers from what it keeps; the values it left in the store are read only when
        // the template asks for one of them.
        Object whole;
        const Object* from = &obj;
        // Once a summary lacks a value, the whole object is loaded and later lookups use it, so
        // each object is loaded at most once. An object that fails to load is left out.
        for (const auto& [type, value] : wanted) {
            const uint8_t* data = nullptr;
            size_t size = 0;
            bool have = from->view(type, data, size);
            if (!have && from->summary()) {
                if (!loadObject(obj, whole))
                    return;
                from = &whole;
                have = from->view(type, data, size);
            }
            if (!have || size != value.size() || !std::equal(value.begin(), value.end(), data))
                return;
        }
        b.session->found.push_back(handle);
    };
    b.token->objects.forEach([&](const Object& obj) { consider(obj.handle, obj); });
    // Session objects are filtered by the same token identity that sessionObjectLocked requires.
    for (const auto& [handle, so] : sessionObjects_)
        if (so.serial == b.token->serial && so.id == b.token->id && so.epoch == b.token->epoch)
            consider(handle, so.object);
    b.session->findPos = 0;
    b.session->findActive = true;
    return CKR_OK;
}

CK_RV Module::findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                          CK_ULONG_PTR found) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!objects || !found)
        return CKR_ARGUMENTS_BAD;
    if (!b.session->findActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    auto& s = *b.session;
    // Handles that no longer resolve are consumed without being returned. So a result smaller than
    // max means the list is exhausted, and a max of 0 consumes nothing.
    while (n < max && s.findPos < s.found.size()) {
        const CK_OBJECT_HANDLE h = s.found[s.findPos++];
        if (presentLocked(b, h)) // skip what was destroyed (or hidden by a logout) since the search began
            objects[n++] = h;
    }
    *found = n;
    return CKR_OK;
}

CK_RV Module::findObjectsFinal(CK_SESSION_HANDLE session) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!b.session->findActive)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Ending the search also frees the snapshot, so a new findObjectsInit may start.
    b.session->findActive = false;
    b.session->found.clear();
    return CKR_OK;
}

} // namespace cv5::vtoken
