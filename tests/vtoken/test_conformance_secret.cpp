// Secret keys against any module: their attribute rules, key generation, the AES and
// DES3 ciphers and HMAC, each checked against OpenSSL in this process.
#include <gmock/gmock.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "conformance.h"

namespace cv5test {
namespace {

// Deterministic filler where byte i is seed + 7*i, truncated to 8 bits, so pattern(3, 1) gives {1,
// 8, 15}. The same arguments always give the same bytes, so the module and OpenSSL see identical
// keys, IVs and data.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Each test runs once per module name given at instantiation. The helpers create session keys and
// drive the two-call size protocol of the cipher functions, so tests can compare the module's
// output byte for byte.
class SecretKeys : public Conformance {
protected:
    // A session secret key with the given value; sensitive or readable, usage flags all on.
    CK_OBJECT_HANDLE secret(CK_SESSION_HANDLE s, CK_KEY_TYPE type, const Bytes& value, bool sensitive = false,
                            CK_RV* rv = nullptr) {
        static CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        // Extractable is always the inverse of sensitive, so a sensitive key from this helper is
        // also unextractable. The wrap test relies on that to expect CKR_KEY_UNEXTRACTABLE.
        CK_BBOOL sens = sensitive ? CK_TRUE : CK_FALSE, extract = sensitive ? CK_FALSE : CK_TRUE;
        CK_OBJECT_HANDLE h = 0;
        // CKA_TOKEN false makes a session object. CKA_WRAP and CKA_UNWRAP are not set here, so
        // wrapping keys must have them turned on later.
        CK_RV r = create(s,
                         {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_KEY_TYPE, &type, sizeof type},
                          {CKA_TOKEN, &no, 1},
                          {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
                          {CKA_SENSITIVE, &sens, 1},
                          {CKA_EXTRACTABLE, &extract, 1},
                          {CKA_ENCRYPT, &yes, 1},
                          {CKA_DECRYPT, &yes, 1},
                          {CKA_SIGN, &yes, 1},
                          {CKA_VERIFY, &yes, 1}},
                         &h);
        // With rv given, the caller checks the status itself, which is how expected failures are
        // tested. Otherwise any status but CKR_OK fails the test, and h is returned as create left
        // it, starting from 0.
        if (rv)
            *rv = r;
        else
            EXPECT_EQ(r, CKR_OK);
        return h;
    }
    // One whole-input call of C_Encrypt or C_Decrypt with the size query first.
    CK_RV once(bool encrypt, CK_SESSION_HANDLE s, const Bytes& in, Bytes& out) {
        // Both functions share one signature, so a single pointer serves either direction.
        auto call = encrypt ? f()->C_Encrypt : f()->C_Decrypt;
        CK_ULONG n = 0;
        // The first call, with a null output buffer, only asks for the length in n. The second
        // call, with a buffer of that size, does the work and ends the operation.
        CK_RV rv = call(s, const_cast<uint8_t*>(in.data()), in.size(), nullptr, &n);
        // On a failed query, out is left as it was.
        if (rv != CKR_OK)
            return rv;
        out.resize(n);
        rv = call(s, const_cast<uint8_t*>(in.data()), in.size(), out.data(), &n);
        // The queried length may exceed what is written, so out is trimmed to the n the second
        // call returns.
        out.resize(n);
        return rv;
    }
    // The same in pieces of 5 bytes, each Update with its size query.
    CK_RV pieces(bool encrypt, CK_SESSION_HANDLE s, const Bytes& in, Bytes& out) {
        auto update = encrypt ? f()->C_EncryptUpdate : f()->C_DecryptUpdate;
        auto final = encrypt ? f()->C_EncryptFinal : f()->C_DecryptFinal;
        out.clear();
        // Pieces of 5 bytes do not divide the 8- or 16-byte blocks, so they straddle block edges.
        // The module must carry partial blocks between calls; 37 bytes go in as seven pieces of 5
        // and one of 2.
        for (size_t i = 0; i < in.size(); i += 5) {
            const CK_ULONG len = std::min<size_t>(5, in.size() - i);
            CK_ULONG n = 0;
            CK_RV rv = update(s, const_cast<uint8_t*>(in.data() + i), len, nullptr, &n);
            if (rv != CKR_OK)
                return rv;
            // An Update may yield nothing, for example the first 5 bytes of a 16-byte-block
            // cipher. The extra byte keeps the buffer non-null even then, and n is reset to the
            // buffer's capacity for the real call.
            Bytes part(n + 1);
            n = part.size();
            if ((rv = update(s, const_cast<uint8_t*>(in.data() + i), len, part.data(), &n)) != CKR_OK)
                return rv;
            // Only the n bytes the module reports as written are kept.
            out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(n));
        }
        CK_ULONG n = 0;
        // Final may still hold output, such as the padded last block of CBC-PAD encryption, so it
        // gets its own size query.
        CK_RV rv = final(s, nullptr, &n);
        if (rv != CKR_OK)
            return rv;
        Bytes part(n + 1); // never a null buffer: that would only ask for the size again
        rv = final(s, part.data(), &n);
        out.insert(out.end(), part.begin(), part.begin() + static_cast<long>(n));
        return rv;
    }
};

// For each key type, value lengths are checked with the status expected at creation. AES accepts
// only 16, 24 or 32 bytes, DES3 here only 24, and generic secrets any tested length.
TEST_P(SecretKeys, ValuesOfTheWrongLengthAndSensitiveValues) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    const struct {
        CK_KEY_TYPE type;
        size_t length;
        CK_RV rv;
    } lengths[] = {{CKK_AES, 16, CKR_OK},
                   {CKK_AES, 24, CKR_OK},
                   {CKK_AES, 32, CKR_OK},
                   {CKK_AES, 15, CKR_ATTRIBUTE_VALUE_INVALID},
                   {CKK_AES, 20, CKR_ATTRIBUTE_VALUE_INVALID},
                   {CKK_DES3, 24, CKR_OK},
                   {CKK_DES3, 16, CKR_ATTRIBUTE_VALUE_INVALID},
                   {CKK_GENERIC_SECRET, 1, CKR_OK},
                   {CKK_GENERIC_SECRET, 100, CKR_OK}};
    for (const auto& c : lengths) {
        CK_RV rv = CKR_OK;
        // Passing &rv lets expected rejections be checked against c.rv instead of failing inside
        // secret.
        CK_OBJECT_HANDLE h = secret(s, c.type, pattern(c.length, 1), false, &rv);
        EXPECT_EQ(rv, c.rv) << c.type << "/" << c.length;
        if (rv == CKR_OK) {
            // attr returns raw bytes, so the expected CKA_VALUE_LEN is the host-order bytes of a
            // CK_ULONG. It needs a mutable local so its address can be taken.
            CK_ULONG len = c.length;
            EXPECT_EQ(attr(s, h, CKA_VALUE_LEN),
                      Bytes(reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + sizeof len));
        }
    }

    // Two keys share one value: one readable, one sensitive.
    const Bytes value = pattern(16, 9);
    CK_OBJECT_HANDLE open = secret(s, CKK_AES, value);
    CK_OBJECT_HANDLE hidden = secret(s, CKK_AES, value, true);
    EXPECT_EQ(attr(s, open, CKA_VALUE), value);
    CK_RV rv = CKR_OK;
    // Only the status matters; reading the value of a sensitive key must yield
    // CKR_ATTRIBUTE_SENSITIVE.
    attr(s, hidden, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    // Sensitive only goes on, extractable only off; the history stays as it was.
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE unhide{CKA_SENSITIVE, &no, 1}, hide{CKA_SENSITIVE, &yes, 1};
    CK_ATTRIBUTE release{CKA_EXTRACTABLE, &yes, 1}, keep{CKA_EXTRACTABLE, &no, 1};
    // Turning sensitive off or extractable on is refused as read-only. The reverse steps on the
    // open key below must succeed.
    EXPECT_EQ(f()->C_SetAttributeValue(s, hidden, &unhide, 1), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(f()->C_SetAttributeValue(s, hidden, &release, 1), CKR_ATTRIBUTE_READ_ONLY);
    ASSERT_EQ(f()->C_SetAttributeValue(s, open, &hide, 1), CKR_OK);
    ASSERT_EQ(f()->C_SetAttributeValue(s, open, &keep, 1), CKR_OK);
    // After those changes the open key's value is hidden as well.
    attr(s, open, CKA_VALUE, &rv);
    EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
    // These two flags record the key's whole history. The open key was created readable and
    // extractable, so both stay false even though it is now sensitive and unextractable.
    EXPECT_FALSE(flag(s, open, CKA_ALWAYS_SENSITIVE));
    EXPECT_FALSE(flag(s, open, CKA_NEVER_EXTRACTABLE));
}

// Each case gives a mechanism, a template, the expected status and, on success, the expected
// CKA_VALUE_LEN. DES3 needs no length and must get 24 bytes, while AES without a length is
// incomplete.
TEST_P(SecretKeys, GenerationKeepsItsTemplateRules) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    // The templates hold pointers to these locals, so they must outlive every C_GenerateKey call.
    CK_ULONG len16 = 16, len32 = 32, len20 = 20, len24 = 24;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    const struct {
        const char* what;
        CK_MECHANISM_TYPE mechanism;
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
        size_t length;
    } cases[] = {
        {"AES-128", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &len16, sizeof len16}}, CKR_OK, 16},
        {"AES-256 sensitive",
         CKM_AES_KEY_GEN,
         {{CKA_VALUE_LEN, &len32, sizeof len32}, {CKA_SENSITIVE, &yes, 1}},
         CKR_OK,
         32},
        {"DES3", CKM_DES3_KEY_GEN, {}, CKR_OK, 24},
        {"generic", CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &len20, sizeof len20}}, CKR_OK, 20},
        {"AES without length", CKM_AES_KEY_GEN, {}, CKR_TEMPLATE_INCOMPLETE, 0},
        {"AES of 20 bytes",
         CKM_AES_KEY_GEN,
         {{CKA_VALUE_LEN, &len20, sizeof len20}},
         CKR_ATTRIBUTE_VALUE_INVALID,
         0},
        {"DES3 as AES",
         CKM_DES3_KEY_GEN,
         {{CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_VALUE_LEN, &len24, sizeof len24}},
         CKR_TEMPLATE_INCONSISTENT,
         0},
    };
    for (const auto& c : cases) {
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        CK_OBJECT_HANDLE h = 0;
        // The copy gives a non-const pointer for C_GenerateKey, since c is const. For the empty
        // DES3 template the pointer may be null with a count of 0.
        auto tmpl = c.tmpl;
        ASSERT_EQ(f()->C_GenerateKey(s, &m, tmpl.data(), tmpl.size(), &h), c.rv) << c.what;
        if (c.rv != CKR_OK)
            continue;
        // The mechanism is held as a CK_ULONG so its bytes compare directly with
        // CKA_KEY_GEN_MECHANISM.
        CK_ULONG len = c.length, gen = c.mechanism;
        auto ulong = [](CK_ULONG& v) {
            return Bytes(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + sizeof v);
        };
        EXPECT_EQ(attr(s, h, CKA_VALUE_LEN), ulong(len)) << c.what;
        EXPECT_TRUE(flag(s, h, CKA_LOCAL)) << c.what;
        EXPECT_EQ(attr(s, h, CKA_KEY_GEN_MECHANISM), ulong(gen)) << c.what;
        // Most templates leave sensitivity to the module's defaults, and nothing changes them
        // after generation. Whatever the defaults are, ALWAYS_SENSITIVE must match SENSITIVE, and
        // NEVER_EXTRACTABLE must be the inverse of EXTRACTABLE.
        EXPECT_EQ(flag(s, h, CKA_ALWAYS_SENSITIVE), flag(s, h, CKA_SENSITIVE)) << c.what;
        EXPECT_EQ(flag(s, h, CKA_NEVER_EXTRACTABLE), !flag(s, h, CKA_EXTRACTABLE)) << c.what;
    }
    CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE h = 0;
    CK_ATTRIBUTE onToken[] = {{CKA_VALUE_LEN, &len16, sizeof len16}, {CKA_TOKEN, &yes, 1}};
    // A null handle pointer must be rejected before any key is made.
    EXPECT_EQ(f()->C_GenerateKey(s, &m, onToken, 2, nullptr), CKR_ARGUMENTS_BAD);
    // The session from open(false) is expected to refuse a token object with
    // CKR_SESSION_READ_ONLY.
    EXPECT_EQ(f()->C_GenerateKey(open(false), &m, onToken, 2, &h), CKR_SESSION_READ_ONLY);
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    // A digest mechanism cannot generate keys; only the length attribute is passed.
    EXPECT_EQ(f()->C_GenerateKey(s, &sha, onToken, 1, &h), CKR_MECHANISM_INVALID);
}

// A cipher case: the mechanism, its key and OpenSSL's name for the same cipher.
struct CipherCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    // This must equal the key length of the cipher named in openssl, since OpenSSL takes that many
    // bytes from key.
    size_t keyBytes;
    // Looked up with EVP_get_cipherbyname in reference.
    const char* openssl;
    size_t ivBytes; // CBC IV or CTR block
    bool gcm;
    // Lengths like 37 that are not whole blocks are used only with padding, CTR or GCM. The raw
    // ECB and CBC cases use multiples of the block size, since OpenSSL padding is off for them.
    size_t dataBytes;
};

// OpenSSL's result for the case, tag appended for GCM.
Bytes reference(const CipherCase& c, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in) {
    // The cipher is set first and the key and IV in a second init, so that for GCM the IV length
    // can be set before the IV is loaded. No OpenSSL return value is checked.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_get_cipherbyname(c.openssl), nullptr, nullptr, nullptr);
    if (c.gcm)
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    // ECB cases have an empty IV and pass null.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    // OpenSSL pads by default, so padding is enabled only for the two CBC-PAD mechanisms and
    // disabled for the raw modes.
    EVP_CIPHER_CTX_set_padding(ctx, c.mechanism == CKM_AES_CBC_PAD || c.mechanism == CKM_DES3_CBC_PAD ? 1 : 0);
    // The extra 32 bytes cover the padding block that Final may add.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    // Additional data goes through Update with a null output before the plaintext; only GCM cases
    // have any.
    if (!aad.empty())
        EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    if (c.gcm) {
        Bytes tag(16);
        // The 16-byte tag is read after Final, which matches the 128-bit tag length the test
        // passes to the module.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
        out.insert(out.end(), tag.begin(), tag.end());
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Every case runs four times: encrypt in one call and in pieces, each compared with OpenSSL, then
// decrypt both ways back to the plaintext.
TEST_P(SecretKeys, CiphersMatchOpenSslInOneCallAndInPieces) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    const CipherCase cases[] = {
        {"AES-128-ECB", CKM_AES_ECB, CKK_AES, 16, "AES-128-ECB", 0, false, 48},
        {"AES-256-ECB", CKM_AES_ECB, CKK_AES, 32, "AES-256-ECB", 0, false, 32},
        {"AES-192-CBC", CKM_AES_CBC, CKK_AES, 24, "AES-192-CBC", 16, false, 48},
        {"AES-128-CBC-PAD", CKM_AES_CBC_PAD, CKK_AES, 16, "AES-128-CBC", 16, false, 37},
        {"AES-128-CBC-PAD whole blocks", CKM_AES_CBC_PAD, CKK_AES, 16, "AES-128-CBC", 16, false, 32},
        {"AES-256-CTR", CKM_AES_CTR, CKK_AES, 32, "AES-256-CTR", 16, false, 37},
        {"AES-128-GCM", CKM_AES_GCM, CKK_AES, 16, "AES-128-GCM", 12, true, 37},
        {"DES3-ECB", CKM_DES3_ECB, CKK_DES3, 24, "DES-EDE3-ECB", 0, false, 40},
        {"DES3-CBC", CKM_DES3_CBC, CKK_DES3, 24, "DES-EDE3-CBC", 8, false, 40},
        {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, CKK_DES3, 24, "DES-EDE3-CBC", 8, false, 37},
    };
    for (const CipherCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = pattern(c.keyBytes, 3), data = pattern(c.dataBytes, 5);
        // pattern(0, 11) gives ECB an empty IV. GCM gets 20 bytes of additional data.
        Bytes iv = pattern(c.ivBytes, 11), aad = c.gcm ? pattern(20, 13) : Bytes{};
        const Bytes expected = reference(c, key, iv, aad, data);
        CK_OBJECT_HANDLE h = secret(s, c.keyType, key);
        // With all 128 bits as counter, the whole 16-byte block from iv is the initial counter, as
        // OpenSSL treats it.
        CK_AES_CTR_PARAMS ctr{128, {}};
        if (c.mechanism == CKM_AES_CTR)
            std::memcpy(ctr.cb, iv.data(), sizeof ctr.cb);
        // Built on every pass but used only for GCM: a 12-byte IV is 96 bits, and the 128-bit tag
        // matches the 16 bytes appended by reference.
        CK_GCM_PARAMS gcm{iv.data(), iv.size(), iv.size() * 8, aad.data(), aad.size(), 128};
        // CBC mechanisms take the IV itself as parameter, and ECB takes none. CTR and GCM replace
        // this below.
        CK_MECHANISM m{c.mechanism, iv.empty() ? nullptr : iv.data(), iv.size()};
        if (c.mechanism == CKM_AES_CTR)
            m = {c.mechanism, &ctr, sizeof ctr};
        if (c.gcm)
            m = {c.mechanism, &gcm, sizeof gcm};
        Bytes out, back;
        // Every pass needs a fresh Init, because a finished single call or Final ends the
        // operation.
        ASSERT_EQ(f()->C_EncryptInit(s, &m, h), CKR_OK);
        ASSERT_EQ(once(true, s, data, out), CKR_OK);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(f()->C_EncryptInit(s, &m, h), CKR_OK);
        ASSERT_EQ(pieces(true, s, data, out), CKR_OK);
        EXPECT_EQ(out, expected);
        ASSERT_EQ(f()->C_DecryptInit(s, &m, h), CKR_OK);
        // For GCM the input includes the tag, so decryption must check it and strip it.
        ASSERT_EQ(once(false, s, expected, back), CKR_OK);
        EXPECT_EQ(back, data);
        ASSERT_EQ(f()->C_DecryptInit(s, &m, h), CKR_OK);
        ASSERT_EQ(pieces(false, s, expected, back), CKR_OK);
        EXPECT_EQ(back, data);
    }
}

TEST_P(SecretKeys, CipherErrorsAndTheOutputProtocol) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    CK_OBJECT_HANDLE aes = secret(s, CKK_AES, pattern(16, 1));
    CK_OBJECT_HANDLE des3 = secret(s, CKK_DES3, pattern(24, 1));
    CK_OBJECT_HANDLE generic = secret(s, CKK_GENERIC_SECRET, pattern(16, 1));
    Bytes iv = pattern(16, 2), out;
    // AES CBC needs a 16-byte IV, so the 8 bytes in shortIv must be rejected at Init.
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0}, cbcPad{CKM_AES_CBC_PAD, iv.data(), 16};
    CK_MECHANISM shortIv{CKM_AES_CBC, iv.data(), 8};

    // Keys of another type, parameters of another shape.
    EXPECT_EQ(f()->C_EncryptInit(s, &ecb, des3), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(f()->C_EncryptInit(s, &ecb, generic), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(f()->C_EncryptInit(s, &shortIv, aes), CKR_MECHANISM_PARAM_INVALID);
    // Whole blocks only, without padding.
    ASSERT_EQ(f()->C_EncryptInit(s, &ecb, aes), CKR_OK);
    // 15 bytes are not a whole AES block, and ECB has no padding.
    EXPECT_EQ(once(true, s, pattern(15, 0), out), CKR_DATA_LEN_RANGE);
    // The failed C_Encrypt is expected to end the operation, so even a Final with null arguments
    // reports CKR_OPERATION_NOT_INITIALIZED.
    EXPECT_EQ(f()->C_EncryptFinal(s, nullptr, nullptr), CKR_OPERATION_NOT_INITIALIZED);
    // Damaged padding and a ciphertext of no whole blocks.
    ASSERT_EQ(f()->C_EncryptInit(s, &cbcPad, aes), CKR_OK);
    Bytes ct;
    // 20 bytes plus 12 bytes of padding make two 16-byte blocks, so the size must be 32.
    ASSERT_EQ(once(true, s, pattern(20, 3), ct), CKR_OK);
    ASSERT_EQ(ct.size(), 32u);
    Bytes damaged = ct;
    // Altering the last ciphertext block corrupts the decrypted last block, which holds the
    // padding.
    damaged.back() ^= 0x55;
    ASSERT_EQ(f()->C_DecryptInit(s, &cbcPad, aes), CKR_OK);
    EXPECT_EQ(once(false, s, damaged, out), CKR_ENCRYPTED_DATA_INVALID);
    ASSERT_EQ(f()->C_DecryptInit(s, &cbcPad, aes), CKR_OK);
    // 31 bytes are not a whole number of blocks.
    EXPECT_EQ(once(false, s, Bytes(ct.begin(), ct.end() - 1), out), CKR_ENCRYPTED_DATA_LEN_RANGE);

    // A short buffer on Update keeps the operation and the state: the retry gives the same bytes.
    ASSERT_EQ(f()->C_EncryptInit(s, &ecb, aes), CKR_OK);
    Bytes block = pattern(16, 4), piece(16);
    // The capacity is one byte short of the 16-byte block. The module must report the needed 16 in
    // n, which makes the retry with the same n succeed.
    CK_ULONG n = 15;
    EXPECT_EQ(f()->C_EncryptUpdate(s, block.data(), 16, piece.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    ASSERT_EQ(f()->C_EncryptUpdate(s, block.data(), 16, piece.data(), &n), CKR_OK);
    Bytes single;
    CK_ULONG rest = 0;
    // The whole block went out in Update, so Final has 0 bytes left.
    ASSERT_EQ(f()->C_EncryptFinal(s, nullptr, &rest), CKR_OK);
    EXPECT_EQ(rest, 0u);
    // The pointer just past piece is non-null, so this call ends the operation rather than
    // querying the size again.
    ASSERT_EQ(f()->C_EncryptFinal(s, piece.data() + 16, &rest), CKR_OK);
    ASSERT_EQ(f()->C_EncryptInit(s, &ecb, aes), CKR_OK);
    ASSERT_EQ(once(true, s, block, single), CKR_OK);
    // Equal output shows the refused Update consumed nothing.
    EXPECT_EQ(piece, single);

    // A narrow CTR counter one block from its end takes one block, no more.
    CK_AES_CTR_PARAMS nearEnd{8, {}};
    // With an 8-bit counter, only the last byte counts. Setting it to 0xff leaves one block before
    // the counter wraps, so 16 bytes pass and 17 would need a second block.
    nearEnd.cb[15] = 0xff;
    CK_MECHANISM ctr{CKM_AES_CTR, &nearEnd, sizeof nearEnd};
    ASSERT_EQ(f()->C_EncryptInit(s, &ctr, aes), CKR_OK);
    EXPECT_EQ(once(true, s, pattern(16, 1), out), CKR_OK);
    ASSERT_EQ(f()->C_EncryptInit(s, &ctr, aes), CKR_OK);
    EXPECT_EQ(once(true, s, pattern(17, 1), out), CKR_DATA_LEN_RANGE);

    // A GCM tag that does not match releases nothing.
    Bytes nonce = pattern(12, 6);
    // A 12-byte nonce, no additional data and a 128-bit tag give 26 bytes of output for 10 of
    // input.
    CK_GCM_PARAMS p{nonce.data(), 12, 96, nullptr, 0, 128};
    CK_MECHANISM gcm{CKM_AES_GCM, &p, sizeof p};
    ASSERT_EQ(f()->C_EncryptInit(s, &gcm, aes), CKR_OK);
    ASSERT_EQ(once(true, s, pattern(10, 7), ct), CKR_OK);
    // Flipping one ciphertext bit leaves the tag unchanged, so verification must fail.
    ct[0] ^= 1;
    ASSERT_EQ(f()->C_DecryptInit(s, &gcm, aes), CKR_OK);
    EXPECT_EQ(once(false, s, ct, out), CKR_ENCRYPTED_DATA_INVALID);

    // The key must allow the use.
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE noEncrypt{CKA_ENCRYPT, &no, 1};
    ASSERT_EQ(f()->C_SetAttributeValue(s, aes, &noEncrypt, 1), CKR_OK);
    EXPECT_EQ(f()->C_EncryptInit(s, &ecb, aes), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // CKA_DECRYPT is still true, so only encryption is refused.
    EXPECT_EQ(f()->C_DecryptInit(s, &ecb, aes), CKR_OK);
}

// Each HMAC is compared with OpenSSL, signing in one call and in two parts. Verification is
// checked with the right MAC, a short length and a damaged MAC.
TEST_P(SecretKeys, HmacMatchesOpenSslAndVerifies) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    const Bytes key = pattern(40, 8), data = pattern(100, 9);
    CK_OBJECT_HANDLE h = secret(s, CKK_GENERIC_SECRET, key);
    CK_OBJECT_HANDLE aes = secret(s, CKK_AES, pattern(16, 1));
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const char* hash;
    } cases[] = {{CKM_SHA_1_HMAC, "SHA1"},
                 {CKM_SHA256_HMAC, "SHA256"},
                 {CKM_SHA384_HMAC, "SHA384"},
                 {CKM_SHA512_HMAC, "SHA512"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        Bytes expected(EVP_MAX_MD_SIZE);
        unsigned int len = 0;
        // len receives the digest size: 20, 32, 48 or 64 bytes for the four hashes.
        HMAC(EVP_get_digestbyname(c.hash), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
             expected.data(), &len);
        expected.resize(len);
        CK_MECHANISM m{c.mechanism, nullptr, 0};
        // An AES key is not a generic secret, so HMAC refuses it.
        EXPECT_EQ(f()->C_SignInit(s, &m, aes), CKR_KEY_TYPE_INCONSISTENT);
        ASSERT_EQ(f()->C_SignInit(s, &m, h), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(f()->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &n), CKR_OK);
        // The size query must give the full MAC length, matching OpenSSL's.
        ASSERT_EQ(n, len);
        Bytes mac(n);
        ASSERT_EQ(f()->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), mac.data(), &n), CKR_OK);
        EXPECT_EQ(mac, expected);
        ASSERT_EQ(f()->C_SignInit(s, &m, h), CKR_OK);
        // 30 and 70 bytes together cover all 100 bytes of data.
        ASSERT_EQ(f()->C_SignUpdate(s, const_cast<uint8_t*>(data.data()), 30), CKR_OK);
        ASSERT_EQ(f()->C_SignUpdate(s, const_cast<uint8_t*>(data.data()) + 30, 70), CKR_OK);
        // n still holds len from the one-call sign, which is the capacity of mac.
        ASSERT_EQ(f()->C_SignFinal(s, mac.data(), &n), CKR_OK);
        EXPECT_EQ(mac, expected);

        ASSERT_EQ(f()->C_VerifyInit(s, &m, h), CKR_OK);
        EXPECT_EQ(f()->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), mac.data(), n), CKR_OK);
        ASSERT_EQ(f()->C_VerifyInit(s, &m, h), CKR_OK);
        // A MAC one byte short must be refused as a wrong length, not as a wrong MAC.
        EXPECT_EQ(f()->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), mac.data(), n - 1),
                  CKR_SIGNATURE_LEN_RANGE);
        // With the right length but one flipped bit, the multi-part verify must report the MAC as
        // invalid.
        mac[0] ^= 1;
        ASSERT_EQ(f()->C_VerifyInit(s, &m, h), CKR_OK);
        ASSERT_EQ(f()->C_VerifyUpdate(s, const_cast<uint8_t*>(data.data()), data.size()), CKR_OK);
        EXPECT_EQ(f()->C_VerifyFinal(s, mac.data(), n), CKR_SIGNATURE_INVALID);
    }
}

// Secret keys go out through AES key wrap, AES key wrap with padding and RSA OAEP, and come back
// with the same value. Damaged wrapped data and refused wraps are checked after.
TEST_P(SecretKeys, WrappedKeysComeBackWithTheirValue) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    // The first example of RFC 3394: a 128-bit key under a 128-bit key-encryption key.
    Bytes kek(16), keyData(16);
    for (uint8_t i = 0; i < 16; ++i) {
        kek[i] = i;
        keyData[i] = static_cast<uint8_t>(i * 0x11);
    }
    const Bytes rfcWrapped{0x1f, 0xa6, 0x8b, 0x0a, 0x81, 0x12, 0xb4, 0x47, 0xae, 0xf3, 0x4b, 0xd8,
                           0xfb, 0x5a, 0x7b, 0x82, 0x9d, 0x3e, 0x86, 0x23, 0x71, 0xd2, 0xcf, 0xe5};
    CK_OBJECT_HANDLE wrapper = secret(s, CKK_AES, kek);
    CK_BBOOL yes = CK_TRUE;
    // secret leaves wrap and unwrap off, so the key-encryption key gets both.
    CK_ATTRIBUTE allow[] = {{CKA_WRAP, &yes, 1}, {CKA_UNWRAP, &yes, 1}};
    ASSERT_EQ(f()->C_SetAttributeValue(s, wrapper, allow, 2), CKR_OK);
    auto rsa = importKey(s);
    for (CK_OBJECT_HANDLE h : {rsa.pub, rsa.priv})
        f()->C_SetAttributeValue(s, h, allow + (h == rsa.pub ? 0 : 1), 1);
    // OAEP with SHA-256 for the hash and MGF1, and no label.
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    const struct {
        const char* what;
        CK_MECHANISM mechanism;
        CK_OBJECT_HANDLE wrapWith, unwrapWith;
        CK_KEY_TYPE type;
        Bytes value;
    } cases[] = {
        {"AES key wrap", {CKM_AES_KEY_WRAP, nullptr, 0}, wrapper, wrapper, CKK_AES, keyData},
        {"AES key wrap with padding",
         {CKM_AES_KEY_WRAP_PAD, nullptr, 0},
         wrapper,
         wrapper,
         CKK_GENERIC_SECRET,
         pattern(20, 4)},
        {"RSA OAEP", {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}, rsa.pub, rsa.priv, CKK_AES, pattern(32, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy gives the non-const pointer these calls take, since c is const.
        CK_MECHANISM m = c.mechanism;
        CK_OBJECT_HANDLE key = secret(s, c.type, c.value);
        CK_ULONG n = 0;
        ASSERT_EQ(f()->C_WrapKey(s, &m, c.wrapWith, key, nullptr, &n), CKR_OK);
        Bytes wrapped(n);
        // One byte less than the queried size must be refused and leave the operation ready for
        // the real call.
        CK_ULONG small = n - 1;
        EXPECT_EQ(f()->C_WrapKey(s, &m, c.wrapWith, key, wrapped.data(), &small), CKR_BUFFER_TOO_SMALL);
        ASSERT_EQ(f()->C_WrapKey(s, &m, c.wrapWith, key, wrapped.data(), &n), CKR_OK);
        // Only plain AES key wrap is compared with the fixed bytes, since only its inputs are
        // those of the example above.
        if (c.mechanism.mechanism == CKM_AES_KEY_WRAP) {
            EXPECT_EQ(wrapped, rfcWrapped);
        }
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = c.type;
        CK_BBOOL no = CK_FALSE;
        // The template carries no value; the key's value must come from the wrapped data. It is
        // made readable so the value can be compared.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_SENSITIVE, &no, 1},
                            {CKA_EXTRACTABLE, &yes, 1}};
        CK_OBJECT_HANDLE back = 0;
        ASSERT_EQ(f()->C_UnwrapKey(s, &m, c.unwrapWith, wrapped.data(), n, t, 4, &back), CKR_OK);
        EXPECT_EQ(attr(s, back, CKA_VALUE), c.value);
        // A key from unwrapping was not generated on the module, so it must not be marked local.
        EXPECT_FALSE(flag(s, back, CKA_LOCAL));
        // Flipping one bit in the middle must fail the integrity check of all three mechanisms.
        wrapped[n / 2] ^= 1;
        EXPECT_EQ(f()->C_UnwrapKey(s, &m, c.unwrapWith, wrapped.data(), n, t, 4, &back),
                  CKR_WRAPPED_KEY_INVALID);
    }

    CK_MECHANISM kw{CKM_AES_KEY_WRAP, nullptr, 0};
    CK_ULONG n = 64;
    Bytes out(n);
    CK_OBJECT_HANDLE odd = secret(s, CKK_GENERIC_SECRET, pattern(20, 1));
    CK_OBJECT_HANDLE hidden = secret(s, CKK_AES, pattern(16, 1), true);
    CK_OBJECT_HANDLE des3 = secret(s, CKK_DES3, pattern(24, 1));
    CK_OBJECT_HANDLE noWrap = secret(s, CKK_AES, pattern(16, 2));
    // Plain AES key wrap needs a multiple of 8 bytes, and this key has 20.
    EXPECT_EQ(f()->C_WrapKey(s, &kw, wrapper, odd, out.data(), &n), CKR_KEY_SIZE_RANGE);
    // secret made this key sensitive and so unextractable.
    EXPECT_EQ(f()->C_WrapKey(s, &kw, wrapper, hidden, out.data(), &n), CKR_KEY_UNEXTRACTABLE);
    // A DES3 key cannot serve as the wrapping key for AES key wrap.
    EXPECT_EQ(f()->C_WrapKey(s, &kw, des3, noWrap, out.data(), &n), CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
    // noWrap never had CKA_WRAP set, so it may not wrap.
    EXPECT_EQ(f()->C_WrapKey(s, &kw, noWrap, des3, out.data(), &n), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_P(SecretKeys, MechanismInformationGivesTheKeySizes) {
    const struct {
        CK_MECHANISM_TYPE mechanism;
        CK_FLAGS flags;
        CK_ULONG min, max;
    } cases[] = {{CKM_AES_KEY_GEN, CKF_GENERATE, 16, 32},
                 {CKM_AES_GCM, CKF_ENCRYPT | CKF_DECRYPT, 16, 32},
                 {CKM_DES3_CBC, CKF_ENCRYPT | CKF_DECRYPT, 24, 24},
                 {CKM_SHA256_HMAC, CKF_SIGN | CKF_VERIFY, 1, 512}};
    for (const auto& c : cases) {
        CK_MECHANISM_INFO info{};
        ASSERT_EQ(f()->C_GetMechanismInfo(slot(), c.mechanism, &info), CKR_OK) << std::hex << c.mechanism;
        // Only these five usage flags are compared, so any other flags a module sets do not
        // matter.
        EXPECT_EQ(info.flags & (CKF_GENERATE | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY), c.flags)
            << std::hex << c.mechanism;
        // Key sizes are compared only when ours() holds; the flags are checked for every module.
        if (ours()) {
            EXPECT_EQ(info.ulMinKeySize, c.min) << std::hex << c.mechanism;
            EXPECT_EQ(info.ulMaxKeySize, c.max) << std::hex << c.mechanism;
        }
    }
}

// The module name becomes the test-name suffix, for example
// Modules/SecretKeys.HmacMatchesOpenSslAndVerifies/cv5.
std::string peerName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

// Every test in the suite runs once for each of the two module names.
INSTANTIATE_TEST_SUITE_P(Modules, SecretKeys, ::testing::Values("cv5", "softhsm2"), peerName);

} // namespace
} // namespace cv5test
