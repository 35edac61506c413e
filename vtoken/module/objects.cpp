// Object creation and destruction, attributes and searches.
#include <cstring>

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

bool Module::visibleLocked(const Token& token, const Object& obj) const {
    return !obj.isPrivate() || userLoggedInLocked(token);
}

CK_RV Module::bindObjectLocked(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle, bool argumentsOk, Bound& b,
                               const Object*& obj) {
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!argumentsOk)
        return CKR_ARGUMENTS_BAD;
    auto it = b.token->objects.find(handle);
    if (it == b.token->objects.end() || !visibleLocked(*b.token, it->second))
        return CKR_OBJECT_HANDLE_INVALID;
    obj = &it->second;
    return CKR_OK;
}

CK_RV Module::createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                           CK_OBJECT_HANDLE_PTR object) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if ((!tmpl && count > 0) || !object)
        return CKR_ARGUMENTS_BAD;
    if (!b.session->readWrite)
        return CKR_SESSION_READ_ONLY;
    if (!userLoggedInLocked(*b.token))
        return CKR_USER_NOT_LOGGED_IN;
    AttributeMap given;
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes value;
        if (CK_RV rv = normalizeValue(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen, value); rv != CKR_OK)
            return rv;
        if (!given.emplace(tmpl[i].type, std::move(value)).second)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    AttributeMap attrs;
    if (CK_RV rv = buildObject(given, b.token->maxRsaBits, attrs); rv != CKR_OK)
        return rv;
    const std::string serial = b.token->serial;
    const uint64_t epoch = b.token->epoch;
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findSerial(serial);
        if (!t || t->epoch != epoch) {
            tx.write = false;
            return CKR_DEVICE_REMOVED;
        }
        return addObject(tx, *t, std::move(attrs), handle);
    });
    if (rv == CKR_OK)
        *object = handle;
    refreshLocked();
    return rv;
}

CK_RV Module::destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    const Object* obj = nullptr;
    if (CK_RV rv = bindObjectLocked(session, object, true, b, obj); rv != CKR_OK)
        return rv;
    if (!b.session->readWrite)
        return CKR_SESSION_READ_ONLY;
    if (!userLoggedInLocked(*b.token))
        return CKR_USER_NOT_LOGGED_IN;
    const std::string serial = b.token->serial;
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findSerial(serial);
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
    if (!b.session->readWrite)
        return CKR_SESSION_READ_ONLY;
    AttributeMap changes;
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes value;
        if (CK_RV rv = normalizeValue(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen, value); rv != CKR_OK)
            return rv;
        if (CK_RV rv = checkSettable(*target, tmpl[i].type, value); rv != CKR_OK)
            return rv;
        changes[tmpl[i].type] = std::move(value);
    }
    const std::string serial = b.token->serial;
    CK_RV rv = store_->update([&](Transaction& tx) {
        Token* t = tx.state.findSerial(serial);
        auto obj = t ? t->objects.find(object) : decltype(t->objects.end()){};
        if (!t || obj == t->objects.end()) {
            tx.write = false;
            return CKR_OBJECT_HANDLE_INVALID;
        }
        AttributeMap next = obj->second.attrs;
        for (auto& [type, value] : changes)
            next[type] = value;
        const uint64_t before = objectSize(obj->second.attrs);
        const uint64_t after = objectSize(next);
        if (after > before && after - before > t->freeMemory()) {
            tx.write = false;
            return CKR_DEVICE_MEMORY;
        }
        obj->second.attrs = std::move(next);
        t->usedBytes = t->usedBytes - before + after;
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
    if (b.session->findActive)
        return CKR_OPERATION_ACTIVE;
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> wanted;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!tmpl[i].pValue && tmpl[i].ulValueLen > 0)
            return CKR_ARGUMENTS_BAD;
        const auto* p = static_cast<const uint8_t*>(tmpl[i].pValue);
        Bytes value(p, p + tmpl[i].ulValueLen);
        // CK_ULONG values match whether given in 4 or 8 bytes.
        if (isUlongAttribute(tmpl[i].type) && tmpl[i].ulValueLen == sizeof(uint32_t))
            normalizeValue(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen, value);
        wanted.emplace_back(tmpl[i].type, std::move(value));
    }
    b.session->found.clear();
    for (const auto& [handle, obj] : b.token->objects) {
        if (!visibleLocked(*b.token, obj))
            continue;
        bool match = true;
        for (const auto& [type, value] : wanted) {
            const Bytes* have = obj.find(type);
            if (!have || *have != value) {
                match = false;
                break;
            }
        }
        if (match)
            b.session->found.push_back(handle);
    }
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
    while (n < max && s.findPos < s.found.size()) {
        const CK_OBJECT_HANDLE h = s.found[s.findPos++];
        if (b.token->objects.count(h)) // skip what was destroyed since the search began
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
    b.session->findActive = false;
    b.session->found.clear();
    return CKR_OK;
}

} // namespace cv5::vtoken
