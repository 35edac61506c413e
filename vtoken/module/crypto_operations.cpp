// The operation state of a session: C_*Init, the single-part call, Update and
// Final for signing, verifying, encrypting, decrypting and digesting, with the
// standard's rules on output sizes and on which results end an operation.
#include <openssl/rsa.h>

#include <cstring>

#include "vtoken/module/crypto.h"

namespace cv5::vtoken {

namespace {

// Input kept for mechanisms that act on the whole message; far above any RSA block.
constexpr size_t kMaxBuffered = 64 * 1024;

// Describes what an operation kind needs from its mechanism and key: the mechanism flag to look
// for, the key class expected for public-key families, and the attribute that must allow the use.
struct KeyUse {
    CK_FLAGS mechanismFlag;
    CK_OBJECT_CLASS keyClass;
    CK_ATTRIBUTE_TYPE permission;
};

// The Digest kind uses no key, so its class and permission are 0 and operationInit never reads
// them.
KeyUse useOf(OpKind kind) {
    switch (kind) {
    case OpKind::Sign:
        return {CKF_SIGN, CKO_PRIVATE_KEY, CKA_SIGN};
    case OpKind::Verify:
        return {CKF_VERIFY, CKO_PUBLIC_KEY, CKA_VERIFY};
    case OpKind::Encrypt:
        return {CKF_ENCRYPT, CKO_PUBLIC_KEY, CKA_ENCRYPT};
    case OpKind::Decrypt:
        return {CKF_DECRYPT, CKO_PRIVATE_KEY, CKA_DECRYPT};
    default:
        return {CKF_DIGEST, 0, 0};
    }
}

// Whether a key of this class and type serves the mechanism's family.
bool keyFits(Family family, CK_OBJECT_CLASS cls, CK_ULONG keyType) {
    // The families SecretGen and Digest match no key, and HMAC accepts only CKK_GENERIC_SECRET
    // keys.
    const bool pairHalf = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
    switch (family) {
    case Family::Rsa:
        return pairHalf && keyType == CKK_RSA;
    case Family::Ec:
        return pairHalf && keyType == CKK_EC;
    case Family::Aes:
        return cls == CKO_SECRET_KEY && keyType == CKK_AES;
    case Family::Des3:
        return cls == CKO_SECRET_KEY && keyType == CKK_DES3;
    case Family::Hmac:
        return cls == CKO_SECRET_KEY && keyType == CKK_GENERIC_SECRET;
    default:
        return false;
    }
}

// The output size known before computing, or 0 when only the computation tells (decryption).
size_t knownSize(const CryptoOp& op) {
    // Returns 0 for secret-key families, so compute always runs for them before a size is
    // reported. For example, a SHA-256 digest gives 32 bytes, an RSA-2048 signature or encryption
    // gives 256, and Verify and Decrypt give 0.
    if (isSecretFamily(op.mech->family))
        return 0;
    switch (op.kind) {
    case OpKind::Digest:
        return static_cast<size_t>(EVP_MD_get_size(op.md));
    case OpKind::Sign:
    case OpKind::Encrypt:
        return op.key->bytes;
    default:
        return 0;
    }
}

// Hashes input into the running hash and returns the hash value.
CK_RV finishHash(CryptoOp& op, const Bytes& input, Bytes& value) {
    // This finalizes op.hash, so the hash context cannot take more input afterwards. The buffer
    // starts at the largest possible digest and is trimmed to the real length.
    unsigned int length = EVP_MAX_MD_SIZE;
    value.resize(length);
    if (EVP_DigestUpdate(op.hash.get(), input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(op.hash.get(), value.data(), &length) != 1)
        return CKR_FUNCTION_FAILED;
    value.resize(length);
    return CKR_OK;
}

// The output of an operation over its whole input.
CK_RV compute(CryptoOp& op, const Bytes& input, Bytes& out) {
    // For a hash-and-sign mechanism, the input still unhashed is added to the running hash, and
    // only the digest is signed. Raw mechanisms sign the input exactly as given. Non-secret
    // Encrypt and Decrypt reach only the RSA functions.
    if (isSecretFamily(op.mech->family))
        return secretCompute(op, input, out);
    switch (op.kind) {
    case OpKind::Digest:
        return finishHash(op, input, out);
    case OpKind::Sign: {
        auto sign = op.mech->family == Family::Ec ? ecSign : rsaSign;
        if (!op.md)
            return sign(op, input, out);
        Bytes hash;
        if (CK_RV rv = finishHash(op, input, hash); rv != CKR_OK)
            return rv;
        return sign(op, hash, out);
    }
    case OpKind::Encrypt:
        return rsaEncrypt(op, input, out);
    case OpKind::Decrypt:
        return rsaDecrypt(op, input, out);
    default:
        return CKR_GENERAL_ERROR;
    }
}

// HMAC and EC have their own checks, and every other family is verified as RSA.
CK_RV checkSignature(const CryptoOp& op, const Bytes& input, const uint8_t* signature, size_t length) {
    switch (op.mech->family) {
    case Family::Hmac:
        return macVerify(op, input, signature, length);
    case Family::Ec:
        return ecVerify(op, input, signature, length);
    default:
        return rsaVerify(op, input, signature, length);
    }
}

} // namespace

// Starts an operation of one kind on the session. Nothing is stored until every check has passed,
// so any error return leaves the slot empty.
CK_RV Module::operationInit(OpKind kind, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                            CK_OBJECT_HANDLE keyHandle) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    // Each session has one slot per kind, so a sign and a digest can run at the same time, but a
    // second sign cannot start while one is active.
    auto& slot = b.session->ops[static_cast<size_t>(kind)];
    if (slot)
        return CKR_OPERATION_ACTIVE;
    const KeyUse use = useOf(kind);
    auto op = std::make_shared<CryptoOp>();
    op->kind = kind;
    op->mech = findMechanism(mechanism->mechanism);
    // A mechanism that exists but lacks the flag for this kind fails the same way as an unknown
    // one. For example, CKM_RSA_PKCS_PSS cannot start Encrypt.
    if (!op->mech || !(op->mech->flags & use.mechanismFlag))
        return CKR_MECHANISM_INVALID;
    // Parameters are checked before the key, so bad parameters win over a bad key handle.
    if (CK_RV rv = setParameters(*op, *mechanism); rv != CKR_OK)
        return rv;
    if (kind != OpKind::Digest) {
        const Object* key = objectLocked(b, keyHandle);
        if (!key)
            return CKR_KEY_HANDLE_INVALID;
        const CK_OBJECT_CLASS cls = key->objectClass();
        const bool secret = isSecretFamily(op->mech->family);
        // A key of the wrong type gives CKR_KEY_TYPE_INCONSISTENT before class or permission are
        // looked at. A missing CKA_KEY_TYPE never matches.
        if (!keyFits(op->mech->family, cls, key->ulong(CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION)))
            return CKR_KEY_TYPE_INCONSISTENT;
        // Secret families need a secret key. Otherwise Sign and Decrypt need a private key and
        // Verify and Encrypt a public one. A missing permission attribute counts as false.
        if (cls != (secret ? CKO_SECRET_KEY : use.keyClass) || !key->flag(use.permission, false))
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (CK_RV rv = keyOfLocked(*key, op->key); rv != CKR_OK)
            return rv;
        if (secret)
            if (CK_RV rv = secretStart(*op); rv != CKR_OK)
                return rv;
        if (op->mech->padding == RSA_PKCS1_PSS_PADDING) {
            // The salt must leave room for the hash and two bytes in the encoded message.
            const size_t modBits = static_cast<size_t>(EVP_PKEY_get_bits(op->key->key.get()));
            // For example, a 2048-bit modulus with SHA-256 gives emLen 256 and hLen 32, so the
            // salt may be at most 222 bytes. The first test runs before the subtraction so the
            // subtraction cannot wrap.
            const size_t emLen = (modBits - 1 + 7) / 8;
            const size_t hLen = static_cast<size_t>(EVP_MD_get_size(op->paramMd));
            if (emLen < hLen + 2 || static_cast<size_t>(op->saltLen) > emLen - hLen - 2)
                return CKR_MECHANISM_PARAM_INVALID;
        }
    }
    // A running hash is started whenever op.md is set, for Digest and for hash-and-sign
    // mechanisms. Update and Final then feed it instead of buffering the input.
    if (op->md) {
        op->hash.reset(EVP_MD_CTX_new());
        if (!op->hash || EVP_DigestInit_ex(op->hash.get(), op->md, nullptr) != 1)
            return CKR_HOST_MEMORY;
    }
    slot = std::move(op);
    return CKR_OK;
}

namespace {
// The standard's output protocol: a null buffer asks for the size, a short one gets
// CKR_BUFFER_TOO_SMALL and keeps the operation, a delivered result ends it.
template <typename Slot> CK_RV deliverResult(Slot& slot, size_t need, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    // A delivered result ends the operation even when it is empty. A null buffer or a short one
    // leaves the result cached in the operation.
    if (!out) {
        *outLen = need;
        return CKR_OK;
    }
    if (*outLen < need) {
        *outLen = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (need)
        std::memcpy(out, slot->result.data(), need);
    *outLen = need;
    slot.reset();
    return CKR_OK;
}

} // namespace

// Points slot at the session's entry for this kind. The pointer is only used while the caller
// holds mutex_.
CK_RV Module::runningOperationLocked(CK_SESSION_HANDLE handle, OpKind kind, Bound& b,
                                     std::shared_ptr<CryptoOp>*& slot) {
    if (CK_RV rv = bindLocked(handle, b); rv != CKR_OK)
        return rv;
    slot = &b.session->ops[static_cast<size_t>(kind)];
    return *slot ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

CK_RV Module::operationOnce(OpKind kind, CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen,
                            CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    std::shared_ptr<CryptoOp>* running = nullptr;
    if (CK_RV rv = runningOperationLocked(session, kind, b, running); rv != CKR_OK)
        return rv;
    auto& slot = *running;
    // A single-part call ends the operation with any result but a size answer: also when a
    // multi-part operation is running, which only its Final call may complete.
    if (slot->multipart) {
        slot.reset();
        return CKR_OPERATION_ACTIVE;
    }
    // Bad arguments also end the operation.
    if ((!in && inLen > 0) || !outLen) {
        slot.reset();
        return CKR_ARGUMENTS_BAD;
    }
    CryptoOp& op = *slot;
    Bytes input(in, in + inLen);
    size_t need = knownSize(op);
    // A result computed by an earlier size query or short-buffer call is reused only for the same
    // input. For example, a decrypt size query computes and caches the plaintext, and the next
    // call with the same ciphertext copies that result out.
    if (op.haveResult && op.data == input) {
        need = op.result.size();
    } else if (need == 0 || (out && *outLen >= need)) {
        if (CK_RV rv = compute(op, input, op.result); rv != CKR_OK) {
            slot.reset();
            return rv;
        }
        op.data = std::move(input);
        op.haveResult = true;
        need = op.result.size();
    }
    return deliverResult(slot, need, out, outLen);
}

CK_RV Module::operationUpdate(OpKind kind, CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG inLen,
                              CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    std::shared_ptr<CryptoOp>* running = nullptr;
    if (CK_RV rv = runningOperationLocked(session, kind, b, running); rv != CKR_OK)
        return rv;
    auto& slot = *running;
    const bool producesOutput = kind == OpKind::Encrypt || kind == OpKind::Decrypt;
    // Update is refused once a single-part call has cached a result.
    if ((!in && inLen > 0) || (producesOutput && !outLen) || slot->haveResult) {
        slot.reset();
        return CKR_ARGUMENTS_BAD;
    }
    CryptoOp& op = *slot;
    // Input kept for Final gives no output now: a size question takes none of it.
    if (producesOutput && !out && !(op.cipher && !buffersToFinal(op))) {
        *outLen = 0;
        return CKR_OK;
    }
    // cipherUpdate writes its new state into after, and op.cipher is left unchanged. A size query
    // or a short buffer can therefore be repeated with the same input.
    if (op.cipher && !buffersToFinal(op)) {
        // Output as far as whole blocks allow; the state moves on only once the caller has it.
        Bytes produced;
        EvpCipherCtx after;
        if (CK_RV rv = cipherUpdate(op, in, inLen, produced, after); rv != CKR_OK) {
            slot.reset();
            return rv;
        }
        if (!out) {
            *outLen = produced.size();
            return CKR_OK;
        }
        if (*outLen < produced.size()) {
            *outLen = produced.size();
            return CKR_BUFFER_TOO_SMALL;
        }
        if (!produced.empty())
            std::memcpy(out, produced.data(), produced.size());
        *outLen = produced.size();
        op.cipher = std::move(after);
        // fed counts the input that has been accepted, and only after delivery.
        op.fed += inLen;
        op.multipart = true;
        return CKR_OK;
    }
    if (op.mac) {
        if (EVP_MAC_update(op.mac.get(), in, inLen) != 1) {
            slot.reset();
            return CKR_FUNCTION_FAILED;
        }
    } else if (op.hash) {
        if (EVP_DigestUpdate(op.hash.get(), in, inLen) != 1) {
            slot.reset();
            return CKR_FUNCTION_FAILED;
        }
    } else {
        // Raw RSA and unhashed inputs are buffered up to 64 KiB. For example, 60 KiB already
        // buffered plus an 8 KiB Update fails and ends the operation.
        if (op.data.size() + inLen > kMaxBuffered) {
            slot.reset();
            return kind == OpKind::Decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
        }
        op.data.insert(op.data.end(), in, in + inLen);
    }
    op.multipart = true;
    // Encrypt and Decrypt that buffer their input report no output for this part.
    if (producesOutput)
        *outLen = 0;
    return CKR_OK;
}

CK_RV Module::operationFinal(OpKind kind, CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    std::shared_ptr<CryptoOp>* running = nullptr;
    if (CK_RV rv = runningOperationLocked(session, kind, b, running); rv != CKR_OK)
        return rv;
    auto& slot = *running;
    if (!outLen) {
        slot.reset();
        return CKR_ARGUMENTS_BAD;
    }
    CryptoOp& op = *slot;
    // A result cached by an earlier short-buffer Final is reused as it is, so the computation runs
    // only once.
    size_t need = op.haveResult ? op.result.size() : knownSize(op);
    if (!op.haveResult && (need == 0 || (out && *outLen >= need))) {
        // The buffered input is moved out, so op.data is empty afterwards. Hashed mechanisms never
        // buffered any, so compute only finalizes the running hash.
        Bytes input = std::move(op.data);
        if (CK_RV rv = compute(op, input, op.result); rv != CKR_OK) {
            slot.reset();
            return rv;
        }
        op.haveResult = true;
        need = op.result.size();
    }
    return deliverResult(slot, need, out, outLen);
}

// The operation is taken out of the session first, so every return, including bad arguments and a
// running multi-part operation, ends it.
CK_RV Module::verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
                     CK_ULONG signatureLen) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    std::shared_ptr<CryptoOp>* running = nullptr;
    if (CK_RV rv = runningOperationLocked(session, OpKind::Verify, b, running); rv != CKR_OK)
        return rv;
    // Verification always ends the operation.
    std::shared_ptr<CryptoOp> op = std::move(*running);
    if (op->multipart)
        return CKR_OPERATION_ACTIVE;
    if ((!data && dataLen > 0) || !signature)
        return CKR_ARGUMENTS_BAD;
    Bytes input(data, data + dataLen);
    // For hash-and-sign mechanisms, the signature is checked against the digest instead of the
    // message.
    if (op->md) {
        Bytes hash;
        if (CK_RV rv = finishHash(*op, input, hash); rv != CKR_OK)
            return rv;
        input = std::move(hash);
    }
    return checkSignature(*op, input, signature, signatureLen);
}

// The operation is taken out of the session, so every return ends it. Nothing is checked for a
// prior Update, so a Final straight after Init verifies over empty data.
CK_RV Module::verifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signatureLen) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    std::shared_ptr<CryptoOp>* running = nullptr;
    if (CK_RV rv = runningOperationLocked(session, OpKind::Verify, b, running); rv != CKR_OK)
        return rv;
    auto& slot = *running;
    std::shared_ptr<CryptoOp> op = std::move(slot);
    if (!signature)
        return CKR_ARGUMENTS_BAD;
    Bytes input = std::move(op->data);
    if (op->md) {
        Bytes hash;
        // The data already went into the running hash through Update, so only the finalization is
        // left.
        if (CK_RV rv = finishHash(*op, {}, hash); rv != CKR_OK)
            return rv;
        input = std::move(hash);
    }
    return checkSignature(*op, input, signature, signatureLen);
}

CK_RV Module::digestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE keyHandle) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    std::shared_ptr<CryptoOp>* running = nullptr;
    if (CK_RV rv = runningOperationLocked(session, OpKind::Digest, b, running); rv != CKR_OK)
        return rv;
    auto& slot = *running;
    const Object* key = objectLocked(b, keyHandle);
    if (!key) {
        slot.reset();
        return CKR_KEY_HANDLE_INVALID;
    }
    // Only a secret key's value can be hashed, and only when it may be known.
    const Bytes* value = key->find(CKA_VALUE);
    // A missing CKA_SENSITIVE counts as sensitive, and a missing CKA_EXTRACTABLE counts as not
    // extractable, so both must be set explicitly.
    if (key->objectClass() != CKO_SECRET_KEY || !value || key->flag(CKA_SENSITIVE, true) ||
        !key->flag(CKA_EXTRACTABLE, false)) {
        slot.reset();
        return CKR_KEY_INDIGESTIBLE;
    }
    // A result already cached by a single-part Digest call cannot take more input.
    if (slot->haveResult || EVP_DigestUpdate(slot->hash.get(), value->data(), value->size()) != 1) {
        slot.reset();
        return CKR_FUNCTION_FAILED;
    }
    // Marking the operation as multi-part makes a later single-part Digest refuse it, so only
    // DigestFinal can complete it.
    slot->multipart = true;
    return CKR_OK;
}

} // namespace cv5::vtoken
