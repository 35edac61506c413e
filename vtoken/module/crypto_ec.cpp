// EC keys on the named curves P-224, P-256, P-384 and P-521: the key objects as OpenSSL keys,
// key-pair generation and ECDSA with signatures as r||s.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <cstring>

#include "vtoken/core/crypto_context.h"
#include "vtoken/module/crypto.h"

namespace cv5::vtoken {

namespace {

// The point inside the DER OCTET STRING of CKA_EC_POINT; a bare point is taken too. A bare
// uncompressed point of the curve's length is taken as it is, even when its second byte looks like
// a DER length.
Bytes pointOf(const Bytes& value, size_t fieldBytes) {
    // For P-256 (a 32-byte field) a bare point is 65 bytes starting with 0x04, and it is returned
    // whole.
    if (value.size() == 1 + 2 * fieldBytes && value[0] == 0x04)
        return value;
    // Short-form DER is 0x04, a length below 0x80, then the point. A P-256 point arrives as 04 41
    // followed by 65 bytes, 67 bytes in all.
    if (value.size() >= 2 && value[0] == 0x04 && value[1] < 0x80 && value[1] + 2u == value.size())
        return Bytes(value.begin() + 2, value.end());
    // Long form with one length byte, which a point longer than 127 bytes needs. P-521's 133-byte
    // point arrives as 04 81 85 followed by the point, 136 bytes in all.
    if (value.size() >= 3 && value[0] == 0x04 && value[1] == 0x81 && value[2] + 3u == value.size())
        return Bytes(value.begin() + 3, value.end());
    // Anything else is passed on unchanged, for OpenSSL to accept or refuse.
    return value;
}

// Left-pads a big number to exactly bytes bytes. It returns empty when the number does not fit,
// and callers treat that as failure.
Bytes fixed(const BIGNUM* bn, size_t bytes) {
    Bytes out(bytes);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(bytes)) < 0)
        return {};
    return out;
}

} // namespace

// Builds the key from OpenSSL parameters: always the curve name, plus either the private scalar
// from CKA_VALUE or the public point from CKA_EC_POINT. A missing or unknown curve, a missing
// value and any OpenSSL refusal all end as CKR_KEY_TYPE_INCONSISTENT.
CK_RV ecBuildKey(const Object& obj, bool privatePart, std::shared_ptr<KeyHandle>& out) {
    const Bytes* params = obj.find(CKA_EC_PARAMS);
    size_t fieldBytes = 0;
    const char* curve = params ? ecCurveName(*params, &fieldBytes) : nullptr;
    if (!curve)
        return CKR_KEY_TYPE_INCONSISTENT;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* priv = nullptr;
    Bytes point;
    bool ok = bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    if (privatePart) {
        const Bytes* value = obj.find(CKA_VALUE);
        priv = value ? BN_bin2bn(value->data(), static_cast<int>(value->size()), nullptr) : nullptr;
        ok = ok && priv && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
    } else {
        const Bytes* value = obj.find(CKA_EC_POINT);
        point = value ? pointOf(*value, fieldBytes) : Bytes{};
        ok = ok && !point.empty() &&
             OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    }
    // Each step runs only if the earlier ones succeeded, so the cleanup below frees everything in
    // one place whichever step failed.
    OSSL_PARAM* built = ok ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
    EVP_PKEY* key = nullptr;
    EvpPkeyCtx ctx(built ? EVP_PKEY_CTX_new_from_name(cryptoContext(), kEcKeyType, nullptr) : nullptr);
    const bool made =
        ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
        EVP_PKEY_fromdata(ctx.get(), &key, privatePart ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, built) > 0;
    OSSL_PARAM_free(built);
    OSSL_PARAM_BLD_free(bld);
    // The private scalar is wiped as it is freed.
    BN_clear_free(priv);
    if (!made)
        return CKR_KEY_TYPE_INCONSISTENT;
    auto handle = std::make_shared<KeyHandle>();
    handle->key.reset(key);
    // bytes is the r||s signature size, twice the field size: 64 for P-256, 132 for P-521.
    handle->bytes = 2 * fieldBytes;
    out = std::move(handle);
    return CKR_OK;
}

bool ecGenerate(const Bytes& params, AttributeMap& pub, AttributeMap& priv) {
    size_t fieldBytes = 0;
    const char* curve = ecCurveName(params, &fieldBytes);
    if (!curve)
        return false;
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(cryptoContext(), kEcKeyType, nullptr));
    const OSSL_PARAM group[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_params(ctx.get(), group) <= 0 ||
        EVP_PKEY_generate(ctx.get(), &key) <= 0)
        return false;
    EvpKey owned(key);
    // Sized for the uncompressed form, 1 + 2 × 32 = 65 bytes on P-256. Any other returned length
    // fails.
    Bytes point(1 + 2 * fieldBytes);
    size_t length = 0;
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) !=
            1 ||
        length != point.size() || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
        return false;
    pub[CKA_EC_POINT] = ecPointOctetString(point);
    pub[CKA_EC_PARAMS] = priv[CKA_EC_PARAMS] = params;
    // The scalar is stored padded to the field size, so a small d still gives a value of full
    // length.
    priv[CKA_VALUE] = fixed(d, fieldBytes);
    BN_clear_free(d);
    return !priv[CKA_VALUE].empty();
}

CK_RV ecSign(const CryptoOp& op, const Bytes& input, Bytes& signature) {
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(cryptoContext(), op.key->key.get(), nullptr));
    size_t length = 0;
    // The first call only asks for the largest size the DER signature can have.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, input.data(), input.size()) <= 0)
        return CKR_FUNCTION_FAILED;
    Bytes der(length);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &length, input.data(), input.size()) <= 0)
        return CKR_FUNCTION_FAILED;
    const uint8_t* p = der.data();
    // OpenSSL returns a DER signature, which is unpacked here so that r and s can be written at
    // fixed width.
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    if (!sig)
        return CKR_FUNCTION_FAILED;
    // Each half is the field size: on P-384, r and s take 48 bytes each, 96 in all.
    const size_t half = op.key->bytes / 2;
    Bytes r = fixed(ECDSA_SIG_get0_r(sig), half), s = fixed(ECDSA_SIG_get0_s(sig), half);
    ECDSA_SIG_free(sig);
    if (r.empty() || s.empty())
        return CKR_FUNCTION_FAILED;
    signature = std::move(r);
    signature.insert(signature.end(), s.begin(), s.end());
    return CKR_OK;
}

CK_RV ecVerify(const CryptoOp& op, const Bytes& input, const uint8_t* signature, size_t length) {
    // Only the exact r||s length of the key's curve is accepted, for example 64 bytes for P-256.
    if (length != op.key->bytes)
        return CKR_SIGNATURE_LEN_RANGE;
    const size_t half = length / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature, static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(signature + half, static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on this path they are
    // freed by hand.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        return CKR_HOST_MEMORY;
    }
    // The fixed-width r||s is encoded again as DER, because that is the form EVP_PKEY_verify
    // checks for ECDSA.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(cryptoContext(), op.key->key.get(), nullptr));
    const int verified =
        derLength > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) > 0
            ? EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLength), input.data(), input.size())
            : -1;
    OPENSSL_free(der);
    // Any failure on the way, including an encoding or context error, is reported as an invalid
    // signature.
    return verified == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

} // namespace cv5::vtoken

namespace cv5::vtoken {

CK_RV ecDerive(const Object& base, const Bytes& peerPoint, Bytes& secret) {
    std::shared_ptr<KeyHandle> own, peer;
    // The private key is built first, and that only succeeds when base holds CKA_EC_PARAMS, which
    // the dereference below relies on.
    if (CK_RV rv = ecBuildKey(base, true, own); rv != CKR_OK)
        return rv;
    // The peer's point on the base key's curve, as a public key object would hold it.
    Object peerObject{0, {{CKA_EC_PARAMS, *base.find(CKA_EC_PARAMS)}, {CKA_EC_POINT, peerPoint}}};
    // A peer point the key cannot be built from is reported as CKR_MECHANISM_PARAM_INVALID, not as
    // a key fault.
    if (ecBuildKey(peerObject, false, peer) != CKR_OK)
        return CKR_MECHANISM_PARAM_INVALID;
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(cryptoContext(), own->key.get(), nullptr));
    size_t length = 0;
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer->key.get()) <= 0)
        return CKR_MECHANISM_PARAM_INVALID;
    // The length query comes before the derivation, and the second resize keeps only the bytes
    // actually written.
    if (EVP_PKEY_derive(ctx.get(), nullptr, &length) <= 0)
        return CKR_FUNCTION_FAILED;
    secret.resize(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) <= 0)
        return CKR_FUNCTION_FAILED;
    secret.resize(length);
    return CKR_OK;
}

} // namespace cv5::vtoken
