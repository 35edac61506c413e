// The RSA steps: PKCS#1 v1.5, PSS and OAEP on OpenSSL, with the length rules of each.
#include <openssl/rsa.h>

#include "vtoken/core/crypto_context.h"
#include "vtoken/module/crypto.h"

namespace cv5::vtoken {

namespace {

// Gives the digest size in bytes, or 0 without a digest, so the length formulas below need no null
// check.
size_t hashLength(const EVP_MD* md) {
    return md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

// A context for one step, with the mechanism's padding and hashes set.
EvpPkeyCtx context(const CryptoOp& op, int (*init)(EVP_PKEY_CTX*)) {
    // The context is made from the token's library context and the operation's key. init must
    // choose sign, verify, encrypt or decrypt before padding or hashes can be set. Any failing
    // step gives nullptr, which callers report as CKR_FUNCTION_FAILED.
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(cryptoContext(), op.key->key.get(), nullptr));
    if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), op.mech->padding) <= 0)
        return nullptr;
    const int padding = op.mech->padding;
    if (padding == RSA_PKCS1_PSS_PADDING) {
        // PSS takes its message hash, its MGF1 hash and its salt length from the mechanism
        // parameters kept in op.
        if (EVP_PKEY_CTX_set_signature_md(ctx.get(), op.paramMd) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), op.mgf1) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), op.saltLen) <= 0)
            return nullptr;
    } else if (padding == RSA_PKCS1_OAEP_PADDING) {
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), op.paramMd) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), op.mgf1) <= 0)
            return nullptr;
        if (!op.label.empty()) {
            // The label is copied because set0 hands the buffer to the context. If that call
            // fails, the copy is still owned here and is freed.
            void* label = OPENSSL_memdup(op.label.data(), op.label.size());
            if (!label ||
                EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(op.label.size())) <= 0) {
                OPENSSL_free(label);
                return nullptr;
            }
        }
    } else if (op.md && EVP_PKEY_CTX_set_signature_md(ctx.get(), op.md) <= 0) {
        return nullptr;
    }
    return ctx;
}

// The input a signature covers must fit the padding: raw PKCS#1 takes up to k-11
// bytes, raw PSS exactly one hash, raw RSA up to k; hash-and-sign mechanisms always fit.
bool signInputFits(const CryptoOp& op, size_t length) {
    if (op.md)
        return true;
    if (op.mech->padding == RSA_PKCS1_PSS_PADDING)
        return length == hashLength(op.paramMd);
    if (op.mech->padding == RSA_NO_PADDING)
        return length <= op.key->bytes;
    // This is the PKCS#1 v1.5 case: a 256-byte key signs at most 245 bytes, since 11 bytes go to
    // padding.
    return length + 11 <= op.key->bytes;
}

// Raw RSA works on whole blocks: shorter input is a number with leading zero bytes.
Bytes block(const CryptoOp& op, const Bytes& input) {
    // Padded modes, and input already of key size, pass unchanged. For example, with a 256-byte
    // key a 200-byte raw input gets 56 zero bytes in front.
    if (op.mech->padding != RSA_NO_PADDING || input.size() >= op.key->bytes)
        return input;
    Bytes out(op.key->bytes - input.size(), 0);
    out.insert(out.end(), input.begin(), input.end());
    return out;
}

} // namespace

CK_RV rsaSign(const CryptoOp& op, const Bytes& input, Bytes& signature) {
    if (!signInputFits(op, input.size()))
        return CKR_DATA_LEN_RANGE;
    EvpPkeyCtx ctx = context(op, EVP_PKEY_sign_init);
    if (!ctx)
        return CKR_FUNCTION_FAILED;
    // The buffer starts at the modulus size, the most a signature can take, and OpenSSL writes the
    // real length back into length.
    size_t length = op.key->bytes;
    signature.resize(length);
    const Bytes in = block(op, input);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, in.data(), in.size()) <= 0)
        return op.mech->padding == RSA_NO_PADDING ? CKR_DATA_INVALID : CKR_FUNCTION_FAILED;
    signature.resize(length);
    return CKR_OK;
}

CK_RV rsaVerify(const CryptoOp& op, const Bytes& input, const uint8_t* signature, size_t length) {
    if (!signInputFits(op, input.size()))
        return CKR_DATA_LEN_RANGE;
    // A signature must be exactly one modulus in length, and this is checked before any context is
    // built.
    if (length != op.key->bytes)
        return CKR_SIGNATURE_LEN_RANGE;
    EvpPkeyCtx ctx = context(op, EVP_PKEY_verify_init);
    if (!ctx)
        return CKR_FUNCTION_FAILED;
    const Bytes in = block(op, input);
    // Any result other than 1, OpenSSL errors included, counts as a bad signature.
    return EVP_PKEY_verify(ctx.get(), signature, length, in.data(), in.size()) == 1 ? CKR_OK
                                                                                    : CKR_SIGNATURE_INVALID;
}

CK_RV rsaEncrypt(const CryptoOp& op, const Bytes& input, Bytes& out) {
    const int padding = op.mech->padding;
    // Overhead is the fixed cost of the padding. OAEP with SHA-256 costs 2*32+2 = 66 bytes, so a
    // 256-byte key encrypts at most 190. PKCS#1 v1.5 costs 11 bytes and raw RSA none.
    const size_t overhead = padding == RSA_PKCS1_OAEP_PADDING ? 2 * hashLength(op.paramMd) + 2
                            : padding == RSA_NO_PADDING       ? 0
                                                              : 11;
    if (input.size() + overhead > op.key->bytes)
        return CKR_DATA_LEN_RANGE;
    EvpPkeyCtx ctx = context(op, EVP_PKEY_encrypt_init);
    if (!ctx)
        return CKR_FUNCTION_FAILED;
    size_t length = op.key->bytes;
    out.resize(length);
    const Bytes in = block(op, input);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, in.data(), in.size()) <= 0)
        return padding == RSA_NO_PADDING ? CKR_DATA_INVALID : CKR_FUNCTION_FAILED;
    out.resize(length);
    return CKR_OK;
}

CK_RV rsaDecrypt(const CryptoOp& op, const Bytes& input, Bytes& out) {
    // Ciphertext must be one whole block of modulus size. Every decryption failure, padding errors
    // included, comes back as the same CKR_ENCRYPTED_DATA_INVALID.
    if (input.size() != op.key->bytes)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    EvpPkeyCtx ctx = context(op, EVP_PKEY_decrypt_init);
    if (!ctx)
        return CKR_FUNCTION_FAILED;
    // Plaintext is never longer than the modulus, so that size is enough before trimming to the
    // length OpenSSL reports.
    size_t length = op.key->bytes;
    out.resize(length);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, input.data(), input.size()) <= 0)
        return CKR_ENCRYPTED_DATA_INVALID;
    out.resize(length);
    return CKR_OK;
}

} // namespace cv5::vtoken
