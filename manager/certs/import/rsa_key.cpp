/*
 * Turns an RSA private key into the byte parts the token takes. extractRsaComponents reads n, e,
 * d, p and q and checks them with consistent. If the check fails, it recomputes d once through
 * recomputeD and checks again, then derives the CRT parts from the d it keeps. rsaPublicParts and
 * samePublicKey compare public parts as minimal big-endian bytes.
 */
#include "manager/certs/import/rsa_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

namespace cv5::manager {
namespace import {

namespace {

BignumPtr param(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return nullptr;
    return BignumPtr(bn);
}

SecureBytes toBytes(const BIGNUM* bn) {
    // The length is the bit count rounded up to whole bytes. 65537 has 17 bits, giving 01 00 01.
    // Zero gives an empty buffer, and BN_bn2bin is then not called.
    SecureBytes out(static_cast<std::size_t>((BN_num_bits(bn) + 7) / 8));
    if (!out.empty())
        BN_bn2bin(bn, out.data());
    return out;
}

BignumPtr newBn() {
    return BignumPtr(BN_new());
}

// d*e = 1 modulo m
bool invertsModulo(const BIGNUM* d, const BIGNUM* e, const BIGNUM* m, BN_CTX* ctx) {
    BignumPtr r = newBn();
    return r && BN_mod_mul(r.get(), d, e, m, ctx) == 1 && BN_is_one(r.get());
}

bool consistent(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                BN_CTX* ctx) {
    BignumPtr pq = newBn(), p1 = newBn(), q1 = newBn();
    if (!pq || !p1 || !q1)
        return false;
    if (BN_mul(pq.get(), p, q, ctx) != 1 || BN_cmp(pq.get(), n) != 0)
        return false;
    if (BN_sub(p1.get(), p, BN_value_one()) != 1 || BN_sub(q1.get(), q, BN_value_one()) != 1)
        return false;
    // A factor of 1 makes p-1 or q-1 zero, so it is rejected before being used as a modulus.
    if (BN_is_zero(p1.get()) || BN_is_zero(q1.get()))
        return false;
    if (!invertsModulo(d, e, p1.get(), ctx) || !invertsModulo(d, e, q1.get(), ctx))
        return false;
    return BN_check_prime(p, ctx, nullptr) == 1 && BN_check_prime(q, ctx, nullptr) == 1;
}

// e^-1 mod (p-1)(q-1), or null when it does not exist.
BignumPtr recomputeD(const BIGNUM* e, const BIGNUM* p, const BIGNUM* q, BN_CTX* ctx) {
    // Example: p = 5, q = 11, e = 3 give phi = 40 and d = 27, since 3 × 27 = 81 = 2 × 40 + 1. A
    // missing inverse gives null.
    BignumPtr p1 = newBn(), q1 = newBn(), phi = newBn(), d = newBn();
    if (!p1 || !q1 || !phi || !d)
        return nullptr;
    if (BN_sub(p1.get(), p, BN_value_one()) != 1 || BN_sub(q1.get(), q, BN_value_one()) != 1 ||
        BN_mul(phi.get(), p1.get(), q1.get(), ctx) != 1)
        return nullptr;
    if (!BN_mod_inverse(d.get(), e, phi.get(), ctx))
        return nullptr;
    return d;
}

} // namespace

RsaKeyState extractRsaComponents(const EVP_PKEY* key, RsaComponents& out) {
    out = {};
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return RsaKeyState::Unusable;
    BignumPtr n = param(key, OSSL_PKEY_PARAM_RSA_N);
    BignumPtr e = param(key, OSSL_PKEY_PARAM_RSA_E);
    BignumPtr d = param(key, OSSL_PKEY_PARAM_RSA_D);
    BignumPtr p = param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    BignumPtr q = param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    // Clears the errors queued when a parameter is missing, so a key without private parts returns
    // Unusable and leaves nothing in the error queue.
    ERR_clear_error();
    if (!n || !e || !d || !p || !q)
        return RsaKeyState::Unusable;
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx)
        return RsaKeyState::Unusable;

    RsaKeyState state = RsaKeyState::Consistent;
    if (!consistent(n.get(), e.get(), d.get(), p.get(), q.get(), ctx.get())) {
        d = recomputeD(e.get(), p.get(), q.get(), ctx.get());
        if (!d || !consistent(n.get(), e.get(), d.get(), p.get(), q.get(), ctx.get())) {
            ERR_clear_error();
            return RsaKeyState::Unusable;
        }
        state = RsaKeyState::Repaired;
    }

    // The CRT parts are derived from the d that is written, so they always agree with it.
    BignumPtr p1 = newBn(), q1 = newBn(), dmp1 = newBn(), dmq1 = newBn(), iqmp = newBn();
    if (!p1 || !q1 || !dmp1 || !dmq1 || !iqmp)
        return RsaKeyState::Unusable;
    // With d = 27, p = 5, q = 11: dmp1 = 27 mod 4 = 3, dmq1 = 27 mod 10 = 7, and iqmp = 11^-1 mod
    // 5 = 1.
    if (BN_sub(p1.get(), p.get(), BN_value_one()) != 1 || BN_sub(q1.get(), q.get(), BN_value_one()) != 1 ||
        BN_mod(dmp1.get(), d.get(), p1.get(), ctx.get()) != 1 ||
        BN_mod(dmq1.get(), d.get(), q1.get(), ctx.get()) != 1 ||
        !BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get())) {
        ERR_clear_error();
        return RsaKeyState::Unusable;
    }

    // out is filled only after every step succeeds. On any failure it stays as the empty value set
    // on entry.
    out.n = toBytes(n.get());
    out.e = toBytes(e.get());
    out.d = toBytes(d.get());
    out.p = toBytes(p.get());
    out.q = toBytes(q.get());
    out.dmp1 = toBytes(dmp1.get());
    out.dmq1 = toBytes(dmq1.get());
    out.iqmp = toBytes(iqmp.get());
    return state;
}

bool rsaPublicParts(const EVP_PKEY* key, SecureBytes& n, SecureBytes& e) {
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return false;
    BignumPtr bn = param(key, OSSL_PKEY_PARAM_RSA_N);
    BignumPtr be = param(key, OSSL_PKEY_PARAM_RSA_E);
    if (!bn || !be) {
        ERR_clear_error();
        return false;
    }
    n = toBytes(bn.get());
    e = toBytes(be.get());
    return true;
}

// Returns false whenever either key is not RSA, so a non-RSA certificate key never matches.
bool samePublicKey(const EVP_PKEY* a, const EVP_PKEY* b) {
    SecureBytes na, ea, nb, eb;
    return rsaPublicParts(a, na, ea) && rsaPublicParts(b, nb, eb) && na == nb && ea == eb;
}

} // namespace import

} // namespace cv5::manager
