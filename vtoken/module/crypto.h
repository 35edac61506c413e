// The RSA and digest mechanisms of the token on OpenSSL: what each one may
// do, its parameters, and the state of an operation a session has begun.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "pkcs11/pkcs11.h"
#include "vtoken/core/state.h"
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
using EvpKey = std::unique_ptr<EVP_PKEY, EvpKeyFree>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

// An RSA key object turned into an OpenSSL key.
struct KeyHandle {
    EvpKey key;
    size_t bytes = 0; // modulus length: the size of every signature and ciphertext
};

// A mechanism the token offers.
struct Mechanism {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;     // CKF_SIGN, CKF_DIGEST, …
    const char* digest; // the hash of hash-and-sign and digest mechanisms, else null
    int padding;        // RSA_PKCS1_PADDING, …; 0 for digests and key generation
    bool rsa;           // key sizes apply
};

const Mechanism* findMechanism(CK_MECHANISM_TYPE type);
const Mechanism* mechanismsBegin();
const Mechanism* mechanismsEnd();

// The hash named by a PKCS#11 digest mechanism or MGF1 type; null when unknown.
const EVP_MD* digestOf(CK_MECHANISM_TYPE hash);
const EVP_MD* mgf1Digest(CK_RSA_PKCS_MGF_TYPE mgf);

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
};

// Checks the mechanism's parameters and fills them into op.
CK_RV setParameters(CryptoOp& op, const CK_MECHANISM& mechanism);

// The OpenSSL key of an RSA key object's attributes.
CK_RV buildKey(const Object& obj, bool privatePart, std::shared_ptr<KeyHandle>& out);

// The numbers of a generated key pair as the attributes of its two objects; false if one is missing.
bool keyNumbers(const EVP_PKEY* key, AttributeMap& pub, AttributeMap& priv);

// One RSA step over a whole input: signing, checking a signature, encrypting, decrypting.
CK_RV rsaSign(const CryptoOp& op, const Bytes& input, Bytes& signature);
CK_RV rsaVerify(const CryptoOp& op, const Bytes& input, const uint8_t* signature, size_t length);
CK_RV rsaEncrypt(const CryptoOp& op, const Bytes& input, Bytes& out);
CK_RV rsaDecrypt(const CryptoOp& op, const Bytes& input, Bytes& out);

} // namespace cv5::vtoken
