// The mechanism list, mechanism parameters, and the key objects as OpenSSL keys.
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <iterator>

#include "vtoken/core/crypto_context.h"
#include "vtoken/core/templates.h"
#include "vtoken/module/crypto.h"

namespace cv5::vtoken {

namespace {

// Each row gives the mechanism type, the operation flags reported for it, the hash name that fixes
// its digest (null when the caller hashes or the input is raw), a padding value (an OpenSSL RSA
// padding constant for RSA rows, 1 for the block-cipher _PAD rows), the family that picks the key
// checks and code path, and for block ciphers a mode string. getMechanismList reports rows in this
// order, and findMechanism returns the first row whose type matches.
const Mechanism kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, nullptr, 0, Family::Rsa},
    {CKM_RSA_PKCS, CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY, nullptr, RSA_PKCS1_PADDING,
     Family::Rsa},
    {CKM_RSA_X_509, CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY, nullptr, RSA_NO_PADDING, Family::Rsa},
    {CKM_RSA_PKCS_OAEP, CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP, nullptr, RSA_PKCS1_OAEP_PADDING,
     Family::Rsa},
    {CKM_RSA_PKCS_PSS, CKF_SIGN | CKF_VERIFY, nullptr, RSA_PKCS1_PSS_PADDING, Family::Rsa},
    {CKM_SHA1_RSA_PKCS, CKF_SIGN | CKF_VERIFY, "SHA1", RSA_PKCS1_PADDING, Family::Rsa},
    {CKM_SHA256_RSA_PKCS, CKF_SIGN | CKF_VERIFY, "SHA256", RSA_PKCS1_PADDING, Family::Rsa},
    {CKM_SHA384_RSA_PKCS, CKF_SIGN | CKF_VERIFY, "SHA384", RSA_PKCS1_PADDING, Family::Rsa},
    {CKM_SHA512_RSA_PKCS, CKF_SIGN | CKF_VERIFY, "SHA512", RSA_PKCS1_PADDING, Family::Rsa},
    {CKM_SHA1_RSA_PKCS_PSS, CKF_SIGN | CKF_VERIFY, "SHA1", RSA_PKCS1_PSS_PADDING, Family::Rsa},
    {CKM_SHA256_RSA_PKCS_PSS, CKF_SIGN | CKF_VERIFY, "SHA256", RSA_PKCS1_PSS_PADDING, Family::Rsa},
    {CKM_SHA384_RSA_PKCS_PSS, CKF_SIGN | CKF_VERIFY, "SHA384", RSA_PKCS1_PSS_PADDING, Family::Rsa},
    {CKM_SHA512_RSA_PKCS_PSS, CKF_SIGN | CKF_VERIFY, "SHA512", RSA_PKCS1_PSS_PADDING, Family::Rsa},
    {CKM_SHA_1, CKF_DIGEST, "SHA1", 0, Family::Digest},
    {CKM_SHA256, CKF_DIGEST, "SHA256", 0, Family::Digest},
    {CKM_SHA384, CKF_DIGEST, "SHA384", 0, Family::Digest},
    {CKM_SHA512, CKF_DIGEST, "SHA512", 0, Family::Digest},
    {CKM_EC_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR, nullptr, 0, Family::Ec},
    {CKM_ECDSA, CKF_SIGN | CKF_VERIFY, nullptr, 0, Family::Ec},
    {CKM_ECDH1_DERIVE, CKF_DERIVE, nullptr, 0, Family::Ec},
    {CKM_ECDSA_SHA1, CKF_SIGN | CKF_VERIFY, "SHA1", 0, Family::Ec},
    {CKM_ECDSA_SHA256, CKF_SIGN | CKF_VERIFY, "SHA256", 0, Family::Ec},
    {CKM_ECDSA_SHA384, CKF_SIGN | CKF_VERIFY, "SHA384", 0, Family::Ec},
    {CKM_ECDSA_SHA512, CKF_SIGN | CKF_VERIFY, "SHA512", 0, Family::Ec},
    {CKM_AES_KEY_GEN, CKF_GENERATE, nullptr, 0, Family::Aes},
    {CKM_DES3_KEY_GEN, CKF_GENERATE, nullptr, 0, Family::Des3},
    {CKM_GENERIC_SECRET_KEY_GEN, CKF_GENERATE, nullptr, 0, Family::SecretGen},
    {CKM_AES_ECB, CKF_ENCRYPT | CKF_DECRYPT, nullptr, 0, Family::Aes, "ECB"},
    {CKM_AES_CBC, CKF_ENCRYPT | CKF_DECRYPT, nullptr, 0, Family::Aes, "CBC"},
    {CKM_AES_CBC_PAD, CKF_ENCRYPT | CKF_DECRYPT, nullptr, 1, Family::Aes, "CBC"},
    {CKM_AES_CTR, CKF_ENCRYPT | CKF_DECRYPT, nullptr, 0, Family::Aes, "CTR"},
    {CKM_AES_GCM, CKF_ENCRYPT | CKF_DECRYPT, nullptr, 0, Family::Aes, "GCM"},
    {CKM_AES_KEY_WRAP, CKF_WRAP | CKF_UNWRAP, nullptr, 0, Family::Aes, "WRAP"},
    {CKM_AES_KEY_WRAP_PAD, CKF_WRAP | CKF_UNWRAP, nullptr, 0, Family::Aes, "WRAP-PAD"},
    {CKM_DES3_ECB, CKF_ENCRYPT | CKF_DECRYPT, nullptr, 0, Family::Des3, "ECB"},
    {CKM_DES3_CBC, CKF_ENCRYPT | CKF_DECRYPT, nullptr, 0, Family::Des3, "CBC"},
    {CKM_DES3_CBC_PAD, CKF_ENCRYPT | CKF_DECRYPT, nullptr, 1, Family::Des3, "CBC"},
    {CKM_SHA_1_HMAC, CKF_SIGN | CKF_VERIFY, "SHA1", 0, Family::Hmac},
    {CKM_SHA256_HMAC, CKF_SIGN | CKF_VERIFY, "SHA256", 0, Family::Hmac},
    {CKM_SHA384_HMAC, CKF_SIGN | CKF_VERIFY, "SHA384", 0, Family::Hmac},
    {CKM_SHA512_HMAC, CKF_SIGN | CKF_VERIFY, "SHA512", 0, Family::Hmac},
};

// Fetched once: an implicit fetch on every operation costs more than a small hash.
const EVP_MD* fetched(const char* name) {
    // A null name, as in rows without a fixed hash, returns null before any fetch. Each static is
    // fetched once, on the first call, and a failed fetch stays null for the life of the process.
    // SHA224 has no table row but is reachable through digestOf and mgf1Digest. A name outside the
    // five exact strings returns null.
    if (!name)
        return nullptr;
    static const EVP_MD* sha1 = EVP_MD_fetch(cryptoContext(), "SHA1", nullptr);
    static const EVP_MD* sha224 = EVP_MD_fetch(cryptoContext(), "SHA224", nullptr);
    static const EVP_MD* sha256 = EVP_MD_fetch(cryptoContext(), "SHA256", nullptr);
    static const EVP_MD* sha384 = EVP_MD_fetch(cryptoContext(), "SHA384", nullptr);
    static const EVP_MD* sha512 = EVP_MD_fetch(cryptoContext(), "SHA512", nullptr);
    const std::string_view n(name);
    return n == "SHA1"     ? sha1
           : n == "SHA224" ? sha224
           : n == "SHA256" ? sha256
           : n == "SHA384" ? sha384
           : n == "SHA512" ? sha512
                           : nullptr;
}

// Returns the parameter as minimal big-endian bytes, for example e = 65537 gives the three bytes
// 01 00 01. A parameter the key lacks gives an empty vector, and so does a value of zero, because
// BN_num_bytes is then 0.
Bytes bnBytes(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn))
        return {};
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

} // namespace

// Together with mechanismsEnd, this gives a pointer range over the same table that
// getMechanismList reports.
const Mechanism* mechanismsBegin() {
    return std::begin(kMechanisms);
}
const Mechanism* mechanismsEnd() {
    return std::end(kMechanisms);
}

// A linear scan over the table, which returns null for a type the table does not list.
const Mechanism* findMechanism(CK_MECHANISM_TYPE type) {
    for (const auto& m : kMechanisms)
        if (m.type == type)
            return &m;
    return nullptr;
}

// Maps the hash named in a PSS or OAEP parameter block to a digest. Any other mechanism type gives
// null, which setParameters rejects as CKR_MECHANISM_PARAM_INVALID.
const EVP_MD* digestOf(CK_MECHANISM_TYPE hash) {
    switch (hash) {
    case CKM_SHA_1:
        return fetched("SHA1");
    case CKM_SHA224:
        return fetched("SHA224");
    case CKM_SHA256:
        return fetched("SHA256");
    case CKM_SHA384:
        return fetched("SHA384");
    case CKM_SHA512:
        return fetched("SHA512");
    default:
        return nullptr;
    }
}

// Maps the MGF1 generator to its digest. Unlisted values give null and are rejected in the same
// way.
const EVP_MD* mgf1Digest(CK_RSA_PKCS_MGF_TYPE mgf) {
    switch (mgf) {
    case CKG_MGF1_SHA1:
        return fetched("SHA1");
    case CKG_MGF1_SHA224:
        return fetched("SHA224");
    case CKG_MGF1_SHA256:
        return fetched("SHA256");
    case CKG_MGF1_SHA384:
        return fetched("SHA384");
    case CKG_MGF1_SHA512:
        return fetched("SHA512");
    default:
        return nullptr;
    }
}

const EVP_MD* mechanismDigest(const Mechanism& m) {
    return fetched(m.digest);
}

// Secret-key families hand all parameter checks to secretInit. For the others, op.md is the
// table's fixed hash, and compute later hashes the input with it before signing.
CK_RV setParameters(CryptoOp& op, const CK_MECHANISM& m) {
    if (isSecretFamily(op.mech->family))
        return secretInit(op, m);
    op.md = fetched(op.mech->digest);
    switch (op.mech->type) {
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA1_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS: {
        const auto* p = parameters<CK_RSA_PKCS_PSS_PARAMS>(m);
        if (!p)
            return CKR_MECHANISM_PARAM_INVALID;
        // PSS needs both hashes to be known. For a hash-and-sign row, hashAlg must equal the row's
        // hash: CKM_SHA256_RSA_PKCS_PSS with hashAlg CKM_SHA384 is rejected. Plain
        // CKM_RSA_PKCS_PSS has a null op.md, so it accepts any listed hash. sLen is capped so that
        // the int cast below cannot go negative.
        op.paramMd = digestOf(p->hashAlg);
        op.mgf1 = mgf1Digest(p->mgf);
        // The hash of a hash-and-sign mechanism is fixed by its name.
        if (!op.paramMd || !op.mgf1 || (op.md && op.md != op.paramMd) || p->sLen > 0x7fffffff)
            return CKR_MECHANISM_PARAM_INVALID;
        op.saltLen = static_cast<int>(p->sLen);
        return CKR_OK;
    }
    case CKM_RSA_PKCS_OAEP: {
        const auto* p = parameters<CK_RSA_PKCS_OAEP_PARAMS>(m);
        if (!p)
            return CKR_MECHANISM_PARAM_INVALID;
        op.paramMd = digestOf(p->hashAlg);
        op.mgf1 = mgf1Digest(p->mgf);
        if (!op.paramMd || !op.mgf1)
            return CKR_MECHANISM_PARAM_INVALID;
        // The source is accepted only as CKZ_DATA_SPECIFIED, or as 0 together with an empty label.
        if (p->source != CKZ_DATA_SPECIFIED && (p->source != 0 || p->ulSourceDataLen != 0))
            return CKR_MECHANISM_PARAM_INVALID;
        if (p->ulSourceDataLen > 0) {
            if (!p->pSourceData)
                return CKR_MECHANISM_PARAM_INVALID;
            const auto* d = static_cast<const uint8_t*>(p->pSourceData);
            // The label is copied into the operation, so the caller's buffer does not need to
            // outlive C_*Init.
            op.label.assign(d, d + p->ulSourceDataLen);
        }
        return CKR_OK;
    }
    default:
        // Mechanisms without a parameter structure must be given none: any nonzero length is
        // rejected, even when the pointer is null.
        return m.ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    }
}

// Builds an RSA key from the object's attributes. n and e are required for a public key, and d is
// also required for a private one. The five CRT values are optional. Returns
// CKR_KEY_FUNCTION_NOT_PERMITTED when a required attribute is missing or the builder cannot be
// made, and CKR_FUNCTION_FAILED when OpenSSL rejects the numbers.
CK_RV buildKey(const Object& obj, bool privatePart, std::shared_ptr<KeyHandle>& out) {
    struct Part {
        CK_ATTRIBUTE_TYPE type;
        const char* name;
        bool required;
    };
    static const Part kPublic[] = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N, true},
                                   {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E, true}};
    static const Part kPrivate[] = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N, true},
                                    {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E, true},
                                    {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D, true},
                                    {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1, false},
                                    {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2, false},
                                    {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1, false},
                                    {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2, false},
                                    {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, false}};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> numbers;
    // A failed builder allocation leaves complete false, so the loop does not run and no key is
    // attempted.
    bool complete = bld != nullptr;
    size_t crt = 0;
    const Part* begin = privatePart ? std::begin(kPrivate) : std::begin(kPublic);
    const Part* end = privatePart ? std::end(kPrivate) : std::end(kPublic);
    // The loop stops at the first failure. The required parts come first in both tables, so on
    // success numbers[0..2] hold n, e and d in that order.
    for (const Part* p = begin; complete && p != end; ++p) {
        const Bytes* v = obj.find(p->type);
        // A missing or empty optional part is skipped. A missing or empty required part ends the
        // build.
        if (!v || v->empty()) {
            complete = !p->required;
            continue;
        }
        BIGNUM* bn = BN_bin2bn(v->data(), static_cast<int>(v->size()), nullptr);
        // The number is recorded before the push is checked, so the cleanup below releases every
        // number that was converted.
        numbers.push_back(bn);
        complete = bn && OSSL_PARAM_BLD_push_BN(bld, p->name, bn);
        // Counts the CRT values that were actually present, from 0 to 5.
        crt += p->required ? 0 : 1;
    }
    // Without every CRT part OpenSSL would reject a half set: then n, e and d alone.
    OSSL_PARAM* params = nullptr;
    // A partial set, for example both primes without the exponents (crt = 2), is dropped: the
    // builder is replaced and given only numbers[0..2]. A set of 0 or 5 CRT values is passed
    // through unchanged.
    if (complete && privatePart && crt != 0 && crt != 5) {
        OSSL_PARAM_BLD_free(bld);
        bld = OSSL_PARAM_BLD_new();
        for (size_t i = 0; complete && i < 3; ++i)
            complete = bld && OSSL_PARAM_BLD_push_BN(bld, kPrivate[i].name, numbers[i]);
    }
    if (complete)
        params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY* key = nullptr;
    // No context is created when the parameters could not be built, so made is false and the error
    // is chosen from complete.
    EVP_PKEY_CTX* ctx = params ? EVP_PKEY_CTX_new_from_name(cryptoContext(), kRsaKeyType, nullptr) : nullptr;
    const bool made =
        ctx && EVP_PKEY_fromdata_init(ctx) > 0 &&
        EVP_PKEY_fromdata(ctx, &key, privatePart ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) > 0;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* bn : numbers)
        BN_clear_free(bn);
    if (!made)
        return complete ? CKR_FUNCTION_FAILED : CKR_KEY_FUNCTION_NOT_PERMITTED;
    auto handle = std::make_shared<KeyHandle>();
    handle->key.reset(key);
    // For RSA this is the modulus length in bytes, for example 256 for a 2048-bit key. knownSize
    // uses it as the output size of signing and encryption.
    handle->bytes = static_cast<size_t>(EVP_PKEY_get_size(key));
    out = std::move(handle);
    return CKR_OK;
}

// Reports the whole table for any slot that holds a token, so the list does not depend on the
// token.
CK_RV Module::getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Token* token = nullptr;
    if (CK_RV rv = tokenInSlotLocked(slot, token); rv != CKR_OK)
        return rv;
    if (!count)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG n = static_cast<CK_ULONG>(std::size(kMechanisms));
    // A null list is a size query: only count is written.
    if (list) {
        // When the buffer is too short, count is set to the needed number and nothing is written
        // into the list.
        if (*count < n) {
            *count = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        for (CK_ULONG i = 0; i < n; ++i)
            list[i] = kMechanisms[i].type;
    }
    *count = n;
    return CKR_OK;
}

CK_RV Module::getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    std::lock_guard<std::mutex> guard(mutex_);
    const Token* token = nullptr;
    if (CK_RV rv = tokenInSlotLocked(slot, token); rv != CKR_OK)
        return rv;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    const Mechanism* m = findMechanism(type);
    if (!m)
        return CKR_MECHANISM_INVALID;
    // RSA, EC and generic secrets in bits, AES and DES3 keys in bytes, HMAC keys in bytes.
    switch (m->family) {
    case Family::Rsa:
        info->ulMinKeySize = kMinRsaBits;
        info->ulMaxKeySize = token->maxRsaBits;
        break;
    case Family::Ec:
        info->ulMinKeySize = 224;
        info->ulMaxKeySize = 521;
        break;
    case Family::Aes:
        info->ulMinKeySize = 16;
        info->ulMaxKeySize = 32;
        break;
    case Family::Des3:
        // Three-key DES3 has a single key size of 24 bytes.
        info->ulMinKeySize = info->ulMaxKeySize = 24;
        break;
    case Family::SecretGen:
        info->ulMinKeySize = 8;
        info->ulMaxKeySize = kMaxSecretBytes * 8;
        break;
    case Family::Hmac:
        info->ulMinKeySize = 1;
        info->ulMaxKeySize = kMaxSecretBytes;
        break;
    // The Digest family uses no key, so both bounds are 0.
    default:
        info->ulMinKeySize = info->ulMaxKeySize = 0;
    }
    info->flags = m->flags;
    // EC mechanisms also advertise prime-field, named-curve and uncompressed-point support on top
    // of the table flags.
    if (m->family == Family::Ec)
        info->flags |= CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
    return CKR_OK;
}

// Returns the cached key for the object's handle when there is one. Otherwise it builds the key
// from the attributes and caches it, so later operations on the same object skip the conversion.
CK_RV Module::keyOfLocked(const Object& obj, std::shared_ptr<KeyHandle>& key) {
    if (auto it = keys_.find(obj.handle); it != keys_.end()) {
        key = it->second;
        return CKR_OK;
    }
    // A secret key's handle only holds a copy of CKA_VALUE, and an empty value is refused.
    if (obj.objectClass() == CKO_SECRET_KEY) {
        const Bytes* value = obj.find(CKA_VALUE);
        if (!value || value->empty())
            return CKR_KEY_TYPE_INCONSISTENT;
        key = std::make_shared<KeyHandle>();
        key->secret = *value;
    } else if (obj.ulong(CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) == CKK_EC) {
        if (CK_RV rv = ecBuildKey(obj, obj.objectClass() == CKO_PRIVATE_KEY, key); rv != CKR_OK)
            return rv;
    } else if (CK_RV rv = buildKey(obj, obj.objectClass() == CKO_PRIVATE_KEY, key); rv != CKR_OK) {
        return rv;
    }
    // Bounds the cache at 256 entries by emptying all of it. Handles already given to running
    // operations stay valid because they are shared.
    if (keys_.size() >= 256)
        keys_.clear();
    keys_[obj.handle] = key;
    return CKR_OK;
}

// Key pairs as attribute values, for key generation.
bool keyNumbers(const EVP_PKEY* key, AttributeMap& pub, AttributeMap& priv) {
    // Fills both maps from a generated RSA key pair. n and e go into both, and the private
    // exponent and CRT values go only into the private map.
    pub[CKA_MODULUS] = priv[CKA_MODULUS] = bnBytes(key, OSSL_PKEY_PARAM_RSA_N);
    pub[CKA_PUBLIC_EXPONENT] = priv[CKA_PUBLIC_EXPONENT] = bnBytes(key, OSSL_PKEY_PARAM_RSA_E);
    priv[CKA_PRIVATE_EXPONENT] = bnBytes(key, OSSL_PKEY_PARAM_RSA_D);
    priv[CKA_PRIME_1] = bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    priv[CKA_PRIME_2] = bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    priv[CKA_EXPONENT_1] = bnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    priv[CKA_EXPONENT_2] = bnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    priv[CKA_COEFFICIENT] = bnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // Checking the private map also covers n and e. Any parameter the key lacks makes the result
    // false, and the entries already written stay in both maps.
    for (const auto& [type, value] : priv)
        if (value.empty())
            return false;
    return true;
}

} // namespace cv5::vtoken
