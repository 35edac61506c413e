/*
 * Applies changes to a token inside a caller's store transaction. Objects are added and removed
 * with the token's used-byte count kept in step, tokens enter and leave slots, and test faults are
 * used up one call at a time. Each change appends Event records to the transaction, but only for a
 * token in a slot (slot 0 means none).
 */
#include "vtoken/core/token_ops.h"

#include <openssl/rand.h>

#include <algorithm>

#include "pkcs11/vendor.h"
#include "vtoken/core/crypto_context.h"
#include "vtoken/core/templates.h"

namespace cv5::vtoken {

namespace {

Event event(uint32_t slot, uint32_t code, uint32_t param, bool beforeCommit = false) {
    Event e;
    e.slot = slot;
    e.code = code;
    e.param = param;
    e.beforeCommit = beforeCommit;
    return e;
}

} // namespace

CK_RV addObject(Transaction& tx, Token& token, AttributeMap attrs, CK_OBJECT_HANDLE& handle,
                bool announceSaving) {
    // The class is read through a throwaway Object with handle 0 so that objectKind can map it.
    // Kind 0 (neither a certificate nor a key) suppresses the saving events.
    const uint32_t kind = objectKind(Object{0, attrs}.objectClass());
    const bool announce = announceSaving && token.slot != 0 && kind != 0;
    if (announce)
        tx.events.push_back(event(token.slot, CV5_EVENT_SAVING_OBJECT, kind, true));
    const uint64_t size = objectSize(attrs);
    // Memory is checked before a handle is taken, so a refused object uses up no handle number.
    if (size > token.freeMemory()) {
        if (announce)
            tx.events.push_back(event(token.slot, CV5_EVENT_SAVING_FAILED, kind, true));
        return CKR_DEVICE_MEMORY;
    }
    // Handles come from the counter shared by the whole state, so no two objects on any tokens get
    // the same one.
    handle = tx.state.nextHandle++;
    token.objects.put(Object{handle, std::move(attrs)});
    token.usedBytes += size;
    if (token.slot != 0)
        tx.events.push_back(event(token.slot, CV5_EVENT_OBJECT_CREATED, static_cast<uint32_t>(handle)));
    if (announce)
        tx.events.push_back(event(token.slot, CV5_EVENT_OBJECT_SAVED, kind));
    return CKR_OK;
}

void removeObject(Transaction& tx, Token& token, CK_OBJECT_HANDLE handle) {
    // An unknown handle is ignored: nothing is freed and no event is journaled.
    const Object* object = token.objects.find(handle);
    if (!object)
        return;
    token.usedBytes -= object->size();
    token.objects.erase(handle);
    if (token.slot != 0)
        tx.events.push_back(event(token.slot, CV5_EVENT_OBJECT_DESTROYED, static_cast<uint32_t>(handle)));
}

void insertToken(Transaction& tx, Token& token, uint32_t slot) {
    token.slot = slot;
    // The epoch changes on every insertion and removal, so code holding an old epoch can tell that
    // the token left its slot since it looked.
    ++token.epoch;
    tx.events.push_back(event(slot, CV5_EVENT_TOKEN_INSERTED, 0));
}

void removeToken(Transaction& tx, Token& token) {
    if (token.slot == 0)
        return;
    tx.events.push_back(event(token.slot, CV5_EVENT_TOKEN_REMOVED, 0));
    token.slot = 0;
    ++token.epoch;
}

Bytes newTokenId() {
    Bytes id(kTokenIdSize);
    if (RAND_bytes_ex(cryptoContext(), id.data(), id.size(), 0) != 1)
        return {};
    return id;
}

std::string normalizeLabel(std::string_view label) {
    std::string out(label.substr(0, 32));
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool takeFault(State& state, const std::string& function, CK_RV& code) {
    auto it = std::find_if(state.faults.begin(), state.faults.end(),
                           [&](const Fault& f) { return f.function == function && f.count > 0; });
    if (it == state.faults.end())
        return false;
    // skip lets the first matching calls pass. With skip 1 and count 2, the first call succeeds,
    // the next two fail with code, and then the fault is erased.
    if (it->skip > 0) {
        --it->skip;
        return false;
    }
    code = it->code;
    if (--it->count == 0)
        state.faults.erase(it);
    return true;
}

} // namespace cv5::vtoken
