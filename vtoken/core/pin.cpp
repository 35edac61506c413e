#include "vtoken/core/pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace cv5::vtoken {

namespace {

bool derive(std::string_view pin, const Bytes& salt, uint32_t iterations, Bytes& out) {
    out.assign(32, 0);
    return PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                             static_cast<int>(out.size()), out.data()) == 1;
}

} // namespace

bool setPin(PinRecord& record, std::string_view pin, uint32_t maxTries) {
    PinRecord next;
    next.salt.assign(16, 0);
    if (RAND_bytes(next.salt.data(), static_cast<int>(next.salt.size())) != 1)
        return false;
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
    if (!record.set || record.hash.empty())
        return false;
    Bytes hash;
    if (!derive(pin, record.salt, record.iterations, hash) || hash.size() != record.hash.size())
        return false;
    return CRYPTO_memcmp(hash.data(), record.hash.data(), hash.size()) == 0;
}

bool pinLengthOk(size_t length) {
    return length >= kMinPinLen && length <= kMaxPinLen;
}

} // namespace cv5::vtoken
