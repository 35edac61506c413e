// The RSA and digest mechanisms of the token on OpenSSL: what each one may
// do, its parameters, and the state of an operation a session has begun.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "pkcs11/pkcs11.h"
#include "vtoken/core/state.h"
#include "vtoken/core/templates.h"
#include "vtoken/module/module.h"

namespace cv5::vtoken {

struct EvpKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct EvpMacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpMacCtx = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

// A key object turned into an OpenSSL key, or the value of a secret key.
struct KeyHandle {
    EvpKey key;
    size_t bytes = 0; // RSA: modulus length, the size of every signature and ciphertext
    Bytes secret;     // secret keys
};

// What a mechanism works with; decides its key type and its key sizes.
enum class Family { Rsa, Ec, Digest, Aes, Des3, Hmac, SecretGen };

// A mechanism the token offers.
struct Mechanism {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;     // CKF_SIGN, CKF_DIGEST, …
    const char* digest; // the hash of hash-and-sign, digest and HMAC mechanisms, else null
    int padding;        // RSA_PKCS1_PADDING, …; for ciphers 1 when the mechanism pads; else 0
    Family family;
    const char* mode = nullptr; // cipher mode: "ECB", "CBC", "CTR", "GCM"
};

const Mechanism* findMechanism(CK_MECHANISM_TYPE type);

// A mechanism's parameter block of type P; null when absent or of another size.
template <typename P> const P* parameters(const CK_MECHANISM& m) {
    if (!m.pParameter || m.ulParameterLen != sizeof(P))
        return nullptr;
    return static_cast<const P*>(m.pParameter);
}
const Mechanism* mechanismsBegin();
const Mechanism* mechanismsEnd();

// The hash named by a PKCS#11 digest mechanism or MGF1 type; null when unknown.
const EVP_MD* digestOf(CK_MECHANISM_TYPE hash);
const EVP_MD* mgf1Digest(CK_RSA_PKCS_MGF_TYPE mgf);
// The hash a mechanism names (hash-and-sign, digest, HMAC); null when none.
const EVP_MD* mechanismDigest(const Mechanism& m);

struct CryptoOp {
    OpKind kind = OpKind::Sign;
    const Mechanism* mech = nullptr;
    std::shared_ptr<KeyHandle> key;
    const EVP_MD* md = nullptr; // hash of hash-and-sign and digest mechanisms
    EvpMdCtx hash;              // running hash of those
    Bytes data;                 // input of the mechanisms that act on the whole message
    bool multipart = false;     // an Update call was made: only Final may end it
    Bytes result;               // computed by a size query and kept for the call that fetches it
    bool haveResult = false;
    // Parameters of PSS and OAEP.
    const EVP_MD* paramMd = nullptr;
    const EVP_MD* mgf1 = nullptr;
    int saltLen = 0;
    Bytes label;
    // Ciphers and HMAC.
    EvpCipherCtx cipher;             // the running cipher, advanced only by output the caller took
    EvpMacCtx mac;                   // the running HMAC
    size_t fed = 0;                  // bytes given to the cipher so far
    Bytes iv;                        // CBC and CTR start values, the GCM nonce
    Bytes aad;                       // GCM additional data
    size_t tagBytes = 0;             // GCM tag length
    uint64_t ctrBlocks = UINT64_MAX; // CTR blocks before the counter bits would wrap
};

// A caller's template in stored form; an attribute given twice is CKR_TEMPLATE_INCONSISTENT.
CK_RV readTemplate(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, AttributeMap& out);

// Checks the mechanism's parameters and fills them into op.
CK_RV setParameters(CryptoOp& op, const CK_MECHANISM& mechanism);

// The OpenSSL key of an RSA key object's attributes.
CK_RV buildKey(const Object& obj, bool privatePart, std::shared_ptr<KeyHandle>& out);

// The numbers of a generated key pair as the attributes of its two objects; false if one is missing.
bool keyNumbers(const EVP_PKEY* key, AttributeMap& pub, AttributeMap& priv);

// Secret-key operations: set up at C_*Init, one Update step (on a copy: the running state moves
// on only when the caller takes the output), a whole input or the rest to its end, a MAC check.
CK_RV secretInit(CryptoOp& op, const CK_MECHANISM& mechanism);
CK_RV secretStart(CryptoOp& op); // once op.key is known
// GCM decryption keeps its input until Final, where the tag is checked.
bool buffersToFinal(const CryptoOp& op);
CK_RV cipherUpdate(const CryptoOp& op, const uint8_t* in, size_t length, Bytes& out, EvpCipherCtx& after);
CK_RV secretCompute(const CryptoOp& op, const Bytes& input, Bytes& out);
CK_RV macVerify(const CryptoOp& op, const Bytes& input, const uint8_t* signature, size_t length);
bool isSecretFamily(Family family);

// EC keys on the named curves (ecCurveName in the templates): an object as an OpenSSL key, a new
// pair's attributes, ECDSA over a hash with r||s signatures.
CK_RV ecBuildKey(const Object& obj, bool privatePart, std::shared_ptr<KeyHandle>& out);
bool ecGenerate(const Bytes& params, AttributeMap& pub, AttributeMap& priv);
CK_RV ecSign(const CryptoOp& op, const Bytes& input, Bytes& signature);
CK_RV ecVerify(const CryptoOp& op, const Bytes& input, const uint8_t* signature, size_t length);
// The ECDH shared secret of a private key object and a peer's point (bare or as DER OCTET STRING).
CK_RV ecDerive(const Object& base, const Bytes& peerPoint, Bytes& secret);

// One RSA step over a whole input: signing, checking a signature, encrypting, decrypting.
CK_RV rsaSign(const CryptoOp& op, const Bytes& input, Bytes& signature);
CK_RV rsaVerify(const CryptoOp& op, const Bytes& input, const uint8_t* signature, size_t length);
CK_RV rsaEncrypt(const CryptoOp& op, const Bytes& input, Bytes& out);
CK_RV rsaDecrypt(const CryptoOp& op, const Bytes& input, Bytes& out);

} // namespace cv5::vtoken
