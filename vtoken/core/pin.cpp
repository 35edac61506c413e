/*
 * Stores and checks PINs as salted PBKDF2 hashes over SHA-256, taking both the KDF and the random
 * salt from the token's own OpenSSL context. setPin builds a whole new record with a fresh 16-byte
 * salt and a 32-byte hash and replaces the caller's only when every step worked. checkPin derives
 * again with the record's own salt and iteration count and compares in constant time.
 */
#include "vtoken/core/pin.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "vtoken/core/crypto_context.h"

namespace cv5::vtoken {

namespace {

bool derive(std::string_view pin, const Bytes& salt, uint32_t iterations, Bytes& out) {
    // Fetched once for the process; a failed fetch stays null and every later derive fails.
    static EVP_KDF* const kdf = EVP_KDF_fetch(cryptoContext(), "PBKDF2", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    if (!ctx)
        return false;
    // OSSL_PARAM needs storage it can point at, hence the local copies.
    unsigned int iter = iterations;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(pin.data()), pin.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                          salt.size()),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // The output size fixes the hash at 32 bytes.
    out.assign(32, 0);
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

} // namespace

bool setPin(PinRecord& record, std::string_view pin, uint32_t maxTries) {
    // Built apart, so a failure leaves record as it was.
    PinRecord next;
    next.salt.assign(16, 0);
    if (RAND_bytes_ex(cryptoContext(), next.salt.data(), next.salt.size(), 0) != 1)
        return false;
    // New records use kPinIterations; checkPin reads the count from each record, so records made
    // with another count still check.
    next.iterations = kPinIterations;
    if (!derive(pin, next.salt, next.iterations, next.hash))
        return false;
    next.set = true;
    next.maxTries = maxTries;
    next.triesLeft = maxTries;
    record = std::move(next);
    return true;
}

bool checkPin(const PinRecord& record, std::string_view pin) {
    // An unset record matches no PIN.
    if (!record.set || record.hash.empty())
        return false;
    Bytes hash;
    if (!derive(pin, record.salt, record.iterations, hash) || hash.size() != record.hash.size())
        return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(hash.data(), record.hash.data(), hash.size()) == 0;
}

bool pinLengthOk(size_t length) {
    // Both bounds are inclusive.
    return length >= kMinPinLen && length <= kMaxPinLen;
}

} // namespace cv5::vtoken
