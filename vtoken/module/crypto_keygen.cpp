// Key generation on the token: RSA and EC key pairs, announced by the key-pair events, and secret keys.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "pkcs11/vendor.h"
#include "vtoken/core/crypto_context.h"
#include "vtoken/core/templates.h"
#include "vtoken/core/token_ops.h"
#include "vtoken/module/crypto.h"

namespace cv5::vtoken {

// Each attribute is normalised on the way in. emplace fails on a second entry of the same type,
// which is how a repeated attribute is caught. The loop stops at the first error and leaves out
// partly filled.
CK_RV readTemplate(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, AttributeMap& out) {
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes value;
        if (CK_RV rv = normalizeValue(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen, value); rv != CKR_OK)
            return rv;
        if (!out.emplace(tmpl[i].type, std::move(value)).second)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

namespace {

// Class and key type may be given but must agree; the key's numbers come from the token only.
CK_RV checkGenerated(AttributeMap& attrs, CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType) {
    const Object o{0, attrs};
    // ulong uses the expected value as its default, so an absent class or key type passes and only
    // a different value is refused.
    if (o.ulong(CKA_CLASS, cls) != cls || o.ulong(CKA_KEY_TYPE, keyType) != keyType)
        return CKR_TEMPLATE_INCONSISTENT;
    // These are values that only generation may set, and a template giving any of them is refused
    // outright.
    for (CK_ATTRIBUTE_TYPE t : {CKA_MODULUS, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_LOCAL, CKA_KEY_GEN_MECHANISM,
                                CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_EC_POINT, CKA_VALUE})
        if (attrs.count(t))
            return CKR_TEMPLATE_INCONSISTENT;
    if (cls == CKO_PRIVATE_KEY) {
        // Some clients repeat the public template here; the generated numbers win.
        attrs.erase(CKA_PUBLIC_EXPONENT);
        attrs.erase(CKA_MODULUS_BITS);
        attrs.erase(CKA_EC_PARAMS);
    }
    // Written explicitly so that buildObject sees the class and key type even when the caller left
    // them out.
    attrs[CKA_CLASS] = ulongBytes(cls);
    attrs[CKA_KEY_TYPE] = ulongBytes(keyType);
    return CKR_OK;
}

EvpKey generate(uint32_t bits, const Bytes& exponent) {
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(cryptoContext(), kRsaKeyType, nullptr));
    // The exponent's big-endian bytes become the public exponent handed to OpenSSL.
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    EVP_PKEY* key = nullptr;
    const bool ok = ctx && e && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
                    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) > 0 &&
                    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) > 0 &&
                    EVP_PKEY_generate(ctx.get(), &key) > 0;
    BN_free(e);
    // Returns null on any failure, freeing a key that generation produced partway.
    if (!ok) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return EvpKey(key);
}

Event keyEvent(uint32_t slot, uint32_t code) {
    Event e;
    e.slot = slot;
    e.code = code;
    return e;
}

// Odd parity in every byte, as DES keys carry it.
void setDesParity(Bytes& key) {
    for (uint8_t& byte : key) {
        int ones = 0;
        // Bits 1 to 7 are counted and bit 0 is set so the byte ends with an odd number of ones.
        // 0x00 becomes 0x01, while 0x03 (one counted bit) becomes 0x02.
        for (int bit = 1; bit < 8; ++bit)
            ones += (byte >> bit) & 1;
        byte = static_cast<uint8_t>((byte & 0xfe) | (ones % 2 == 0 ? 1 : 0));
    }
}

} // namespace

// Generates an AES, DES3 or generic secret key. It checks the template, draws a random value, adds
// defaults and the attributes derived from generation, then stores the object through
// storeObjectLocked. The module mutex is held for the whole call.
CK_RV Module::generateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!mechanism || !key || (!tmpl && count > 0))
        return CKR_ARGUMENTS_BAD;
    CK_KEY_TYPE keyType = 0;
    switch (mechanism->mechanism) {
    case CKM_AES_KEY_GEN:
        keyType = CKK_AES;
        break;
    case CKM_DES3_KEY_GEN:
        keyType = CKK_DES3;
        break;
    case CKM_GENERIC_SECRET_KEY_GEN:
        keyType = CKK_GENERIC_SECRET;
        break;
    default:
        return CKR_MECHANISM_INVALID;
    }
    // None of these mechanisms takes parameters.
    if (mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    AttributeMap attrs;
    if (CK_RV rv = readTemplate(tmpl, count, attrs); rv != CKR_OK)
        return rv;
    const Object given{0, attrs};
    // Class and key type may be left out, but when given they must match the mechanism.
    if (given.ulong(CKA_CLASS, CKO_SECRET_KEY) != CKO_SECRET_KEY ||
        given.ulong(CKA_KEY_TYPE, keyType) != keyType)
        return CKR_TEMPLATE_INCONSISTENT;
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_VALUE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        if (attrs.count(t))
            return CKR_TEMPLATE_INCONSISTENT;
    // DES3 keys have one length; the others take theirs from the template.
    size_t length = 24;
    // A DES3 template without CKA_VALUE_LEN keeps 24 bytes, and one that gives it still has it
    // checked. For AES and generic secrets the length is required.
    if (keyType != CKK_DES3 || attrs.count(CKA_VALUE_LEN)) {
        if (!attrs.count(CKA_VALUE_LEN))
            return CKR_TEMPLATE_INCOMPLETE;
        length = given.ulong(CKA_VALUE_LEN, 0);
        if (!secretLengthFits(keyType, length))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // Write permission is checked before any random bytes are drawn. The key counts as a session
    // object and as private unless the template says otherwise.
    if (CK_RV rv = mayWriteLocked(b, given.flag(CKA_TOKEN, false), given.flag(CKA_PRIVATE, true));
        rv != CKR_OK)
        return rv;
    Bytes value(length);
    // The value comes from OpenSSL's private random generator, the one meant for key material.
    if (RAND_priv_bytes_ex(cryptoContext(), value.data(), value.size(), 0) != 1)
        return CKR_FUNCTION_FAILED;
    if (keyType == CKK_DES3)
        setDesParity(value);
    attrs[CKA_CLASS] = ulongBytes(CKO_SECRET_KEY);
    attrs[CKA_KEY_TYPE] = ulongBytes(keyType);
    attrs[CKA_VALUE] = std::move(value);
    // A generated key is meant for use: the usage flags not given are on.
    for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY})
        attrs.emplace(t, boolBytes(true));
    AttributeMap made;
    if (CK_RV rv = buildObject(attrs, b.token->maxRsaBits, made); rv != CKR_OK)
        return rv;
    // Set after buildObject so that these values come from the token alone; the template check
    // above has already refused them from the caller.
    made[CKA_LOCAL] = boolBytes(true);
    made[CKA_KEY_GEN_MECHANISM] = ulongBytes(mechanism->mechanism);
    const Object probe{0, made};
    // Always-sensitive follows the final sensitive flag, and never-extractable follows the final
    // extractable flag, defaults included.
    made[CKA_ALWAYS_SENSITIVE] = boolBytes(probe.flag(CKA_SENSITIVE, false));
    made[CKA_NEVER_EXTRACTABLE] = boolBytes(!probe.flag(CKA_EXTRACTABLE, true));
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = storeObjectLocked(b, std::move(made), handle);
    if (rv == CKR_OK)
        *key = handle;
    return rv;
}

// Derives a secret key by plain ECDH. The base must be an EC private key with CKA_DERIVE true, and
// the peer point comes in the mechanism parameters.
CK_RV Module::deriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
                        CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!mechanism || !key || (!tmpl && count > 0))
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_ECDH1_DERIVE)
        return CKR_MECHANISM_INVALID;
    // The raw shared secret only: no key derivation function, no shared data.
    const auto* p = parameters<CK_ECDH1_DERIVE_PARAMS>(*mechanism);
    if (!p || p->kdf != CKD_NULL || p->ulSharedDataLen != 0 || !p->pPublicData || p->ulPublicDataLen == 0)
        return CKR_MECHANISM_PARAM_INVALID;
    // The key is looked up only after the parameters are checked, so a bad mechanism is reported
    // before a bad handle.
    const Object* base = objectLocked(b, baseKey);
    if (!base)
        return CKR_KEY_HANDLE_INVALID;
    if (base->objectClass() != CKO_PRIVATE_KEY ||
        base->ulong(CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) != CKK_EC)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (!base->flag(CKA_DERIVE, false))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    AttributeMap attrs;
    if (CK_RV rv = readTemplate(tmpl, count, attrs); rv != CKR_OK)
        return rv;
    const Object given{0, attrs};
    // Without CKA_KEY_TYPE, the derived key is a generic secret.
    const CK_KEY_TYPE keyType = given.ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    if (given.ulong(CKA_CLASS, CKO_SECRET_KEY) != CKO_SECRET_KEY ||
        (keyType != CKK_GENERIC_SECRET && keyType != CKK_AES))
        return CKR_TEMPLATE_INCONSISTENT;
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_VALUE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE})
        if (attrs.count(t))
            return CKR_TEMPLATE_INCONSISTENT;
    if (CK_RV rv = mayWriteLocked(b, given.flag(CKA_TOKEN, false), given.flag(CKA_PRIVATE, true));
        rv != CKR_OK)
        return rv;
    Bytes secret;
    const Bytes peer(p->pPublicData, p->pPublicData + p->ulPublicDataLen);
    if (CK_RV rv = ecDerive(*base, peer, secret); rv != CKR_OK)
        return rv;
    // A shorter key takes the leading bytes of the shared secret.
    size_t length = secret.size();
    // For example, a P-256 shared secret is 32 bytes, and CKA_VALUE_LEN 16 keeps its first 16. A
    // length of 0, one above the secret's length, or one the key type does not fit fails.
    if (attrs.count(CKA_VALUE_LEN)) {
        length = given.ulong(CKA_VALUE_LEN, 0);
        if (length == 0 || length > secret.size() || !secretLengthFits(keyType, length)) {
            // The secret is wiped before each early return that drops it.
            OPENSSL_cleanse(secret.data(), secret.size());
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    } else if (!secretLengthFits(keyType, length)) {
        // Without CKA_VALUE_LEN, the whole secret must fit the key type; otherwise the length is
        // treated as missing.
        OPENSSL_cleanse(secret.data(), secret.size());
        return CKR_TEMPLATE_INCOMPLETE;
    }
    secret.resize(length);
    attrs[CKA_CLASS] = ulongBytes(CKO_SECRET_KEY);
    attrs[CKA_KEY_TYPE] = ulongBytes(keyType);
    attrs[CKA_VALUE] = std::move(secret);
    for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY})
        attrs.emplace(t, boolBytes(true));
    AttributeMap made;
    if (CK_RV rv = buildObject(attrs, b.token->maxRsaBits, made); rv != CKR_OK)
        return rv;
    // Secret from birth only if its base key always was.
    const Object probe{0, made};
    // The base's flags default to false, so a base without CKA_ALWAYS_SENSITIVE or
    // CKA_NEVER_EXTRACTABLE yields false here.
    made[CKA_ALWAYS_SENSITIVE] =
        boolBytes(probe.flag(CKA_SENSITIVE, false) && base->flag(CKA_ALWAYS_SENSITIVE, false));
    made[CKA_NEVER_EXTRACTABLE] =
        boolBytes(!probe.flag(CKA_EXTRACTABLE, true) && base->flag(CKA_NEVER_EXTRACTABLE, false));
    CK_OBJECT_HANDLE handle = 0;
    CK_RV rv = storeObjectLocked(b, std::move(made), handle);
    if (rv == CKR_OK)
        *key = handle;
    return rv;
}

// Generates an RSA or EC key pair. After the templates and permissions are checked, KEYGEN_BEGIN
// is journaled and the key numbers are made. Both objects are then built, the token objects are
// stored in one transaction and the session objects afterwards. Finally KEYGEN_DONE or
// KEYGEN_FAILED is journaled.
CK_RV Module::generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                              CK_ATTRIBUTE_PTR publicTmpl, CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTmpl,
                              CK_ULONG privateCount, CK_OBJECT_HANDLE_PTR publicKey,
                              CK_OBJECT_HANDLE_PTR privateKey) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!mechanism || !publicKey || !privateKey || (!publicTmpl && publicCount > 0) ||
        (!privateTmpl && privateCount > 0))
        return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE mech = mechanism->mechanism;
    if (mech != CKM_RSA_PKCS_KEY_PAIR_GEN && mech != CKM_EC_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;
    const bool ec = mech == CKM_EC_KEY_PAIR_GEN;
    if (mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    AttributeMap pub, priv;
    if (CK_RV rv = readTemplate(publicTmpl, publicCount, pub); rv != CKR_OK)
        return rv;
    if (CK_RV rv = readTemplate(privateTmpl, privateCount, priv); rv != CKR_OK)
        return rv;
    if (CK_RV rv = checkGenerated(pub, CKO_PUBLIC_KEY, ec ? CKK_EC : CKK_RSA); rv != CKR_OK)
        return rv;
    if (CK_RV rv = checkGenerated(priv, CKO_PRIVATE_KEY, ec ? CKK_EC : CKK_RSA); rv != CKR_OK)
        return rv;
    CK_ULONG bits = 0;
    // 0x01 0x00 0x01 is 65537, the exponent used when the template gives none.
    Bytes exponent{0x01, 0x00, 0x01}, curve;
    if (ec) {
        if (!pub.count(CKA_EC_PARAMS))
            return CKR_TEMPLATE_INCOMPLETE;
        curve = pub[CKA_EC_PARAMS];
        // Only curves that ecCurveName knows are accepted; the field size is not needed at this
        // point.
        if (!ecCurveName(curve, nullptr))
            return CKR_CURVE_NOT_SUPPORTED;
    } else {
        if (!pub.count(CKA_MODULUS_BITS))
            return CKR_TEMPLATE_INCOMPLETE;
        bits = Object{0, pub}.ulong(CKA_MODULUS_BITS, 0);
        // kMinRsaBits bounds the size from below and the token's own maxRsaBits from above.
        if (bits < kMinRsaBits || bits > b.token->maxRsaBits)
            return CKR_KEY_SIZE_RANGE;
        if (pub.count(CKA_PUBLIC_EXPONENT))
            exponent = pub[CKA_PUBLIC_EXPONENT];
        // The exponent must be odd and between 2 and 64 bits long. {0x03} passes, {0x01} has one
        // bit and fails, and 65537 has 17 bits.
        if (bitLength(exponent) < 2 || bitLength(exponent) > 64 || !(exponent.back() & 1))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const Object pubProbe{0, pub}, privProbe{0, priv};
    // The public key defaults to non-private and the private key to private, so each is checked
    // under its own default.
    if (CK_RV rv = mayWriteLocked(b, pubProbe.flag(CKA_TOKEN, false), pubProbe.flag(CKA_PRIVATE, false));
        rv != CKR_OK)
        return rv;
    if (CK_RV rv = mayWriteLocked(b, privProbe.flag(CKA_TOKEN, false), privProbe.flag(CKA_PRIVATE, true));
        rv != CKR_OK)
        return rv;
    // A generated pair is meant for use: the usage flags not given are on.
    pub.emplace(CKA_VERIFY, boolBytes(true));
    priv.emplace(CKA_SIGN, boolBytes(true));
    if (ec)
        priv.emplace(CKA_DERIVE, boolBytes(true));
    if (!ec) {
        pub.emplace(CKA_ENCRYPT, boolBytes(true));
        priv.emplace(CKA_DECRYPT, boolBytes(true));
    }
    // Removed so that only the generated key's own numbers reach the public object.
    pub.erase(CKA_MODULUS_BITS);
    pub.erase(CKA_PUBLIC_EXPONENT);

    const uint32_t slotId = b.token->slot;
    // Each announcement is a transaction of its own that writes no state (tx.write false) and only
    // journals the event.
    auto announce = [&](uint32_t code) {
        store_->update([&](Transaction& tx) {
            tx.write = false;
            tx.events.push_back(keyEvent(slotId, code));
            return CKR_OK;
        });
    };
    announce(CV5_EVENT_KEYGEN_BEGIN);
    CK_RV rv = CKR_OK;
    if (ec) {
        if (!ecGenerate(curve, pub, priv))
            rv = CKR_FUNCTION_FAILED;
    } else {
        // Generation runs with the module mutex held but outside any store transaction.
        EvpKey key = generate(static_cast<uint32_t>(bits), exponent);
        if (!key || !keyNumbers(key.get(), pub, priv))
            rv = CKR_FUNCTION_FAILED;
    }
    AttributeMap pubAttrs, privAttrs;
    if (rv == CKR_OK)
        rv = buildObject(pub, b.token->maxRsaBits, pubAttrs);
    if (rv == CKR_OK)
        rv = buildObject(priv, b.token->maxRsaBits, privAttrs);
    if (rv == CKR_OK) {
        for (AttributeMap* a : {&pubAttrs, &privAttrs}) {
            (*a)[CKA_LOCAL] = boolBytes(true);
            (*a)[CKA_KEY_GEN_MECHANISM] = ulongBytes(mech);
        }
        // Made here: secret from birth when sensitive, never out when unextractable.
        const Object made{0, privAttrs};
        privAttrs[CKA_ALWAYS_SENSITIVE] = boolBytes(made.flag(CKA_SENSITIVE, false));
        privAttrs[CKA_NEVER_EXTRACTABLE] = boolBytes(!made.flag(CKA_EXTRACTABLE, true));
    }
    CK_OBJECT_HANDLE pubHandle = 0, privHandle = 0;
    if (rv == CKR_OK) {
        // Token objects of the pair are stored in one change: both or neither.
        const bool pubOnToken = pubProbe.flag(CKA_TOKEN, false);
        const bool privOnToken = privProbe.flag(CKA_TOKEN, false);
        if (pubOnToken || privOnToken) {
            const std::string serial = b.token->serial;
            const Bytes id = b.token->id;
            // Copied out because the transaction looks the token up again in tx.state. A token
            // that left its slot or was put back since binding (a different epoch) fails with
            // CKR_DEVICE_REMOVED.
            const uint64_t epoch = b.token->epoch;
            rv = store_->update([&](Transaction& tx) {
                Token* t = tx.state.findToken(serial, id);
                if (!t || t->epoch != epoch) {
                    tx.write = false;
                    return CKR_DEVICE_REMOVED;
                }
                // Nothing is journaled for a pair that is not kept.
                CK_RV added = CKR_OK;
                // announceSaving is false because the pair is announced by the KEYGEN events
                // instead of per-object saving events.
                if (pubOnToken)
                    added = addObject(tx, *t, pubAttrs, pubHandle, false);
                if (added == CKR_OK && privOnToken)
                    added = addObject(tx, *t, privAttrs, privHandle, false);
                // When the second add fails, the events of the first add are dropped as well.
                if (added != CKR_OK)
                    tx.events.clear();
                return added;
            });
            // refreshLocked runs after the token transaction whatever its result, which is why the
            // session is bound again below.
            refreshLocked();
        }
        if (rv == CKR_OK) {
            // The session objects now; the refresh above has not moved the session.
            Bound fresh;
            // Binding again gives a Bound that matches the state left by refreshLocked.
            if (bindLocked(session, fresh) != CKR_OK) {
                rv = CKR_DEVICE_REMOVED;
            } else {
                if (!pubOnToken)
                    storeObjectLocked(fresh, std::move(pubAttrs), pubHandle);
                if (!privOnToken)
                    storeObjectLocked(fresh, std::move(privAttrs), privHandle);
            }
        }
    }
    // Every path after KEYGEN_BEGIN reaches this line, so a begin event is always followed by done
    // or failed.
    announce(rv == CKR_OK ? CV5_EVENT_KEYGEN_DONE : CV5_EVENT_KEYGEN_FAILED);
    if (rv != CKR_OK)
        return rv;
    *publicKey = pubHandle;
    *privateKey = privHandle;
    return CKR_OK;
}

} // namespace cv5::vtoken
