// The secret-key mechanisms: AES and DES3 ciphers and HMAC on OpenSSL. A cipher
// step always runs on a copy of the running state, so that a size question or a
// short buffer leaves the operation where it was.
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <string>

#include "vtoken/core/crypto_context.h"
#include "vtoken/module/crypto.h"

namespace cv5::vtoken {

namespace {

// DES3 has 8-byte blocks, and every other family is given 16.
size_t blockOf(const Mechanism& m) {
    return m.family == Family::Des3 ? 8 : 16;
}

bool isGcm(const CryptoOp& op) {
    return op.mech->mode && std::string_view(op.mech->mode) == "GCM";
}

// Only ECB and CBC count as block modes whose total length must divide by the block size; a null
// mode is neither.
bool isBlockMode(const CryptoOp& op) {
    const std::string_view mode = op.mech->mode ? op.mech->mode : "";
    return mode == "ECB" || mode == "CBC";
}

// Gives nullptr if allocation or copying fails, and callers treat that as a failed step.
EvpCipherCtx copyOf(const EVP_CIPHER_CTX* ctx) {
    EvpCipherCtx copy(EVP_CIPHER_CTX_new());
    if (!copy || EVP_CIPHER_CTX_copy(copy.get(), ctx) != 1)
        return nullptr;
    return copy;
}

CK_RV macOf(const CryptoOp& op, const Bytes& input, Bytes& out) {
    // The MAC runs on a duplicate, so the stored context stays keyed and unused and can be run
    // again after a size query.
    EvpMacCtx mac(EVP_MAC_CTX_dup(op.mac.get()));
    size_t length = 0;
    // EVP_MAX_MD_SIZE bounds any HMAC output, and the buffer is cut to the real length afterwards.
    out.resize(EVP_MAX_MD_SIZE);
    if (!mac || EVP_MAC_update(mac.get(), input.data(), input.size()) != 1 ||
        EVP_MAC_final(mac.get(), out.data(), &length, out.size()) != 1)
        return CKR_FUNCTION_FAILED;
    out.resize(length);
    return CKR_OK;
}

// The error of a cipher that could not finish: a length the mode cannot take, or
// ciphertext that does not decrypt (padding, GCM tag).
CK_RV finishError(const CryptoOp& op, size_t total) {
    const bool encrypting = op.kind == OpKind::Encrypt;
    // For example, AES-CBC without padding that was given 20 bytes in all fails with a length
    // range error. Input of 32 bytes that still fails means bad ciphertext, or a failed
    // encryption.
    if (isBlockMode(op) && total % blockOf(*op.mech) != 0)
        return encrypting ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    return encrypting ? CKR_FUNCTION_FAILED : CKR_ENCRYPTED_DATA_INVALID;
}

} // namespace

bool isSecretFamily(Family family) {
    return family == Family::Aes || family == Family::Des3 || family == Family::Hmac;
}

CK_RV secretInit(CryptoOp& op, const CK_MECHANISM& m) {
    // Stores the mechanism parameters in op for secretStart to use later.
    const std::string_view mode = op.mech->mode ? op.mech->mode : "";
    if (mode == "CBC") {
        // The CBC IV must be exactly one block: 16 bytes for AES and 8 for DES3.
        if (!m.pParameter || m.ulParameterLen != blockOf(*op.mech))
            return CKR_MECHANISM_PARAM_INVALID;
        const auto* iv = static_cast<const uint8_t*>(m.pParameter);
        op.iv.assign(iv, iv + m.ulParameterLen);
        return CKR_OK;
    }
    if (mode == "CTR") {
        const auto* p = parameters<CK_AES_CTR_PARAMS>(m);
        // The counter width must be 1 to 128 bits, and cb holds the whole initial counter block.
        if (!p || p->ulCounterBits == 0 || p->ulCounterBits > 128)
            return CKR_MECHANISM_PARAM_INVALID;
        op.iv.assign(p->cb, p->cb + sizeof p->cb);
        // OpenSSL counts over the whole block: input that would wrap a narrower counter is refused.
        if (p->ulCounterBits < 64) {
            // Example: with 32 counter bits and low bytes ending in FFFFFFF0, low becomes
            // 0xFFFFFFF0 and ctrBlocks is 2^32 - 0xFFFFFFF0 = 16 blocks before wrapping. A width
            // of 64 bits or more sets no limit here.
            uint64_t low = 0;
            for (size_t i = 8; i < 16; ++i)
                low = (low << 8) | p->cb[i];
            low &= (uint64_t{1} << p->ulCounterBits) - 1;
            op.ctrBlocks = (uint64_t{1} << p->ulCounterBits) - low;
        }
        return CKR_OK;
    }
    if (mode == "GCM") {
        const auto* p = parameters<CK_GCM_PARAMS>(m);
        // The IV must be 1 to 128 bytes. AAD may be up to 64 KiB and needs a buffer when not
        // empty. The tag must be 32 to 128 bits in whole bytes, so 96 bits gives tagBytes 12.
        if (!p || !p->pIv || p->ulIvLen == 0 || p->ulIvLen > 128 || (!p->pAAD && p->ulAADLen > 0) ||
            p->ulAADLen > 64 * 1024 || p->ulTagBits % 8 != 0 || p->ulTagBits < 32 || p->ulTagBits > 128)
            return CKR_MECHANISM_PARAM_INVALID;
        op.iv.assign(p->pIv, p->pIv + p->ulIvLen);
        if (p->ulAADLen > 0)
            op.aad.assign(p->pAAD, p->pAAD + p->ulAADLen);
        op.tagBytes = p->ulTagBits / 8;
        return CKR_OK;
    }
    // Any other mode, or no mode, accepts only an empty parameter.
    return m.ulParameterLen == 0 ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
}

CK_RV secretStart(CryptoOp& op) {
    const Bytes& key = op.key->secret;
    // HMAC takes its key and digest name at init. The fetched algorithm is freed right after,
    // since the MAC context holds its own reference.
    if (op.mech->family == Family::Hmac) {
        EVP_MAC* hmac = EVP_MAC_fetch(cryptoContext(), "HMAC", nullptr);
        op.mac.reset(hmac ? EVP_MAC_CTX_new(hmac) : nullptr);
        EVP_MAC_free(hmac);
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(op.mech->digest), 0),
            OSSL_PARAM_construct_end()};
        if (!op.mac || EVP_MAC_init(op.mac.get(), key.data(), key.size(), params) != 1)
            return CKR_FUNCTION_FAILED;
        return CKR_OK;
    }
    // The cipher name comes from family, key size and mode; for example, a 24-byte AES key in CBC
    // gives "AES-192-CBC". The DES3 name ignores key size.
    const std::string name = op.mech->family == Family::Des3
                                 ? std::string("DES-EDE3-") + op.mech->mode
                                 : "AES-" + std::to_string(key.size() * 8) + "-" + op.mech->mode;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(cryptoContext(), name.c_str(), nullptr);
    op.cipher.reset(EVP_CIPHER_CTX_new());
    const int encrypt = op.kind == OpKind::Encrypt ? 1 : 0;
    // The key must match the cipher's key length exactly, so a key of the wrong size fails here.
    bool ok = cipher && op.cipher && static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) == key.size();
    if (ok && isGcm(op)) {
        size_t ivLen = op.iv.size();
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLen),
                                     OSSL_PARAM_construct_end()};
        int n = 0;
        // GCM starts in two steps so that the IV length is set before the IV is given. The AAD is
        // fed once, with no output buffer, before any data.
        ok = EVP_CipherInit_ex2(op.cipher.get(), cipher, nullptr, nullptr, encrypt, params) == 1 &&
             EVP_CipherInit_ex2(op.cipher.get(), nullptr, key.data(), op.iv.data(), encrypt, nullptr) == 1 &&
             (op.aad.empty() || EVP_CipherUpdate(op.cipher.get(), nullptr, &n, op.aad.data(),
                                                 static_cast<int>(op.aad.size())) == 1);
    } else if (ok) {
        // A missing IV is passed as null, and padding is switched on or off as the mechanism says.
        ok = EVP_CipherInit_ex2(op.cipher.get(), cipher, key.data(), op.iv.empty() ? nullptr : op.iv.data(),
                                encrypt, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(op.cipher.get(), op.mech->padding) == 1;
    }
    // The fetched cipher is freed on every path, because the context keeps its own reference.
    EVP_CIPHER_free(cipher);
    return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

bool buffersToFinal(const CryptoOp& op) {
    // GCM plaintext is released only after its tag is checked.
    return isGcm(op) && op.kind == OpKind::Decrypt;
}

// The update runs on a copy handed back in after, so op.cipher is left untouched and the caller
// decides whether to keep the new state.
CK_RV cipherUpdate(const CryptoOp& op, const uint8_t* in, size_t length, Bytes& out, EvpCipherCtx& after) {
    // The length cap keeps the int casts and the 32-byte margin in range. The counter check rounds
    // up to 16-byte blocks: with fed 0, 33 bytes need 3 blocks and are refused when ctrBlocks is
    // 2.
    if (length > 0x7fffffff - 32 || (op.fed + length + 15) / 16 > op.ctrBlocks)
        return op.kind == OpKind::Encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    after = copyOf(op.cipher.get());
    // The 32 spare bytes leave room for data held back from earlier updates.
    out.resize(length + 32);
    int n = 0;
    if (!after || EVP_CipherUpdate(after.get(), out.data(), &n, in, static_cast<int>(length)) != 1)
        return CKR_FUNCTION_FAILED;
    out.resize(static_cast<size_t>(n));
    return CKR_OK;
}

// Feeds the last input and finishes the cipher on a copy, so op keeps its state if the result is
// not taken.
CK_RV secretCompute(const CryptoOp& op, const Bytes& input, Bytes& out) {
    if (op.mech->family == Family::Hmac)
        return macOf(op, input, out);
    const size_t total = op.fed + input.size();
    if (buffersToFinal(op)) {
        // The last tagBytes of the input are the tag, and shorter input cannot hold one.
        if (input.size() < op.tagBytes)
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        const size_t body = input.size() - op.tagBytes;
        EvpCipherCtx ctx = copyOf(op.cipher.get());
        Bytes tag(input.begin() + static_cast<std::ptrdiff_t>(body), input.end());
        out.resize(body + 32);
        int n = 0, m = 0;
        // The expected tag is set before final, so EVP_CipherFinal_ex fails on a mismatch. That is
        // reported as invalid ciphertext, and the plaintext is not returned.
        if (!ctx || body > 0x7fffffff ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) !=
                1 ||
            EVP_CipherUpdate(ctx.get(), out.data(), &n, input.data(), static_cast<int>(body)) != 1)
            return CKR_FUNCTION_FAILED;
        if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
            return CKR_ENCRYPTED_DATA_INVALID;
        out.resize(static_cast<size_t>(n + m));
        return CKR_OK;
    }
    EvpCipherCtx ctx;
    if (CK_RV rv = cipherUpdate(op, input.data(), input.size(), out, ctx); rv != CKR_OK)
        return rv;
    size_t produced = out.size();
    // Leaves room for a final padding block and, in GCM encryption, for the tag that follows the
    // ciphertext.
    out.resize(produced + 32 + op.tagBytes);
    int m = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &m) != 1)
        return finishError(op, total);
    produced += static_cast<size_t>(m);
    if (isGcm(op)) {
        // GCM encryption output is the ciphertext followed by tagBytes of tag.
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(op.tagBytes),
                                out.data() + produced) != 1)
            return CKR_FUNCTION_FAILED;
        produced += op.tagBytes;
    }
    out.resize(produced);
    return CKR_OK;
}

CK_RV macVerify(const CryptoOp& op, const Bytes& input, const uint8_t* signature, size_t length) {
    Bytes mac;
    if (CK_RV rv = macOf(op, input, mac); rv != CKR_OK)
        return rv;
    if (length != mac.size())
        return CKR_SIGNATURE_LEN_RANGE;
    // Lengths are compared first, and CRYPTO_memcmp then takes the same time wherever the bytes
    // differ.
    return CRYPTO_memcmp(mac.data(), signature, length) == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

} // namespace cv5::vtoken
