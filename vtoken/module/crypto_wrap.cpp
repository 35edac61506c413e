// Key wrapping: a secret key's value leaves the token only encrypted under another
// key (AES key wrap with or without padding, RSA OAEP) and comes back the same way.
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "vtoken/core/crypto_context.h"
#include "vtoken/core/templates.h"
#include "vtoken/module/crypto.h"

namespace cv5::vtoken {

namespace {

// One pass of AES key wrap ("WRAP" or "WRAP-PAD") in either direction; false when it fails.
bool aesWrap(const Bytes& key, const char* mode, bool wrap, const Bytes& in, Bytes& out) {
    // For example, a 32-byte wrapping key with mode "WRAP-PAD" gives "AES-256-WRAP-PAD".
    const std::string name = "AES-" + std::to_string(key.size() * 8) + "-" + mode;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(cryptoContext(), name.c_str(), nullptr);
    EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
    // Sixteen spare bytes cover what wrapping adds, and unwrapping only shrinks the data.
    out.resize(in.size() + 16);
    int n = 0, m = 0;
    const bool ok =
        cipher && ctx && in.size() < 0x7fffffff &&
        EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, wrap ? 1 : 0, nullptr) == 1 &&
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) == 1;
    EVP_CIPHER_free(cipher);
    // On failure out is emptied, so no partial unwrap result is left in it.
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return ok;
}

// The wrapping mechanism as an operation on its key: AES wrap takes a secret AES key with
// usage flag, RSA OAEP a public key to wrap and a private key to unwrap.
CK_RV wrapOperation(const CK_MECHANISM& mechanism, const Object* key, bool wrap, CryptoOp& op) {
    // Wrapping runs as encryption and unwrapping as decryption, so op.kind matches the direction.
    op.kind = wrap ? OpKind::Encrypt : OpKind::Decrypt;
    op.mech = findMechanism(mechanism.mechanism);
    // The mechanism must be known and must carry the wrap or unwrap flag for this direction.
    if (!op.mech || !(op.mech->flags & (wrap ? CKF_WRAP : CKF_UNWRAP)))
        return CKR_MECHANISM_INVALID;
    const bool oaep = op.mech->family == Family::Rsa;
    // An RSA-family mechanism reads its hashes and label through setParameters, while AES wrap
    // mechanisms must have an empty parameter.
    if (oaep) {
        if (CK_RV rv = setParameters(op, mechanism); rv != CKR_OK)
            return rv;
    } else if (mechanism.ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    // This runs after the mechanism checks, so an unknown mechanism is reported ahead of a bad key
    // handle.
    if (!key)
        return wrap ? CKR_WRAPPING_KEY_HANDLE_INVALID : CKR_UNWRAPPING_KEY_HANDLE_INVALID;
    const CK_OBJECT_CLASS wanted = !oaep ? CKO_SECRET_KEY : wrap ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
    // A key without CKA_KEY_TYPE reads as CK_UNAVAILABLE_INFORMATION and so fails the type check.
    if (key->objectClass() != wanted ||
        key->ulong(CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) != (oaep ? CKK_RSA : CKK_AES))
        return wrap ? CKR_WRAPPING_KEY_TYPE_INCONSISTENT : CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    // A missing CKA_WRAP or CKA_UNWRAP counts as false.
    if (!key->flag(wrap ? CKA_WRAP : CKA_UNWRAP, false))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    return CKR_OK;
}

} // namespace

CK_RV Module::wrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrappingKey,
                      CK_OBJECT_HANDLE keyHandle, CK_BYTE_PTR wrapped, CK_ULONG_PTR wrappedLen) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    // wrapped may be null to ask for the size, but wrappedLen may not.
    if (!mechanism || !wrappedLen)
        return CKR_ARGUMENTS_BAD;
    CryptoOp op;
    const Object* wrapper = objectLocked(b, wrappingKey);
    if (CK_RV rv = wrapOperation(*mechanism, wrapper, true, op); rv != CKR_OK)
        return rv;
    // The wrapping key is checked before the target key, so its errors are reported first.
    const Object* key = objectLocked(b, keyHandle);
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    // Only a secret key's value is wrapped, and only when it may leave the token.
    const Bytes* value = key->find(CKA_VALUE);
    if (key->objectClass() != CKO_SECRET_KEY || !value)
        return CKR_KEY_NOT_WRAPPABLE;
    if (!key->flag(CKA_EXTRACTABLE, false))
        return CKR_KEY_UNEXTRACTABLE;
    // A key marked CKA_WRAP_WITH_TRUSTED is wrapped only by a wrapper that has CKA_TRUSTED set.
    if (key->flag(CKA_WRAP_WITH_TRUSTED, false) && !wrapper->flag(CKA_TRUSTED, false))
        return CKR_KEY_NOT_WRAPPABLE;
    Bytes out;
    if (op.mech->family == Family::Rsa) {
        // Fills op.key from the wrapper object for rsaEncrypt.
        if (CK_RV rv = keyOfLocked(*wrapper, op.key); rv != CKR_OK)
            return rv;
        // A length error from RSA means the key value is too long for this modulus and padding, so
        // it is reported as a key size error.
        if (CK_RV rv = rsaEncrypt(op, *value, out); rv != CKR_OK)
            return rv == CKR_DATA_LEN_RANGE ? CKR_KEY_SIZE_RANGE : rv;
    } else {
        // Without padding the value must be whole 8-byte blocks, two at least.
        if (op.mech->type == CKM_AES_KEY_WRAP && (value->size() % 8 != 0 || value->size() < 16))
            return CKR_KEY_SIZE_RANGE;
        if (!aesWrap(*wrapper->find(CKA_VALUE), op.mech->mode, true, *value, out))
            return CKR_FUNCTION_FAILED;
    }
    // A null buffer gets only the length. A short buffer gets the length and CKR_BUFFER_TOO_SMALL,
    // with nothing copied. The wrap is computed in full either way.
    if (!wrapped) {
        *wrappedLen = out.size();
        return CKR_OK;
    }
    if (*wrappedLen < out.size()) {
        *wrappedLen = out.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(wrapped, out.data(), out.size());
    *wrappedLen = out.size();
    return CKR_OK;
}

CK_RV Module::unwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrappingKey,
                        CK_BYTE_PTR wrapped, CK_ULONG wrappedLen, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                        CK_OBJECT_HANDLE_PTR keyHandle) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    // A key handle pointer is required, and the template may be null only when count is 0.
    if (!mechanism || !wrapped || !keyHandle || (!tmpl && count > 0))
        return CKR_ARGUMENTS_BAD;
    CryptoOp op;
    const Object* unwrapper = objectLocked(b, unwrappingKey);
    if (CK_RV rv = wrapOperation(*mechanism, unwrapper, false, op); rv != CKR_OK)
        return rv;
    AttributeMap attrs;
    if (CK_RV rv = readTemplate(tmpl, count, attrs); rv != CKR_OK)
        return rv;
    // Holding the template as an object lets its class and flags be read the way a stored object's
    // are.
    const Object given{0, attrs};
    if (!attrs.count(CKA_CLASS) || !attrs.count(CKA_KEY_TYPE))
        return CKR_TEMPLATE_INCOMPLETE;
    // Only secret keys can be unwrapped, and their value must come from the wrapped data, never
    // from the template.
    if (given.objectClass() != CKO_SECRET_KEY || attrs.count(CKA_VALUE))
        return CKR_TEMPLATE_INCONSISTENT;
    // An absent CKA_TOKEN counts as false and an absent CKA_PRIVATE as true, and the session must
    // be allowed to write such an object.
    if (CK_RV rv = mayWriteLocked(b, given.flag(CKA_TOKEN, false), given.flag(CKA_PRIVATE, true));
        rv != CKR_OK)
        return rv;
    const Bytes in(wrapped, wrapped + wrappedLen);
    Bytes value;
    if (op.mech->family == Family::Rsa) {
        if (CK_RV rv = keyOfLocked(*unwrapper, op.key); rv != CKR_OK)
            return rv;
        if (in.size() != op.key->bytes)
            return CKR_WRAPPED_KEY_LEN_RANGE;
        // Every decryption failure maps to the same CKR_WRAPPED_KEY_INVALID.
        if (rsaDecrypt(op, in, value) != CKR_OK)
            return CKR_WRAPPED_KEY_INVALID;
    } else {
        // AES key wrap output is whole 8-byte blocks, two of them at least.
        if (in.size() < 16 || in.size() % 8 != 0)
            return CKR_WRAPPED_KEY_LEN_RANGE;
        if (!aesWrap(*unwrapper->find(CKA_VALUE), op.mech->mode, false, in, value))
            return CKR_WRAPPED_KEY_INVALID;
    }
    attrs[CKA_VALUE] = std::move(value);
    AttributeMap made;
    // The object is built from the template with the unwrapped value in place, within the token's
    // RSA size limit.
    CK_RV rv = buildObject(attrs, b.token->maxRsaBits, made);
    // The plain key value in attrs is wiped whether or not the build succeeded.
    OPENSSL_cleanse(attrs[CKA_VALUE].data(), attrs[CKA_VALUE].size());
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE handle = 0;
    rv = storeObjectLocked(b, std::move(made), handle);
    // keyHandle is written only when storing succeeds.
    if (rv == CKR_OK)
        *keyHandle = handle;
    return rv;
}

} // namespace cv5::vtoken
