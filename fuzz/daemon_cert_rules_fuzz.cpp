// The certificate rules on a token's certificate value: decoding, the store by kind, the key spec by key
// usage, the expiry test and the RSA modulus of the subject key (and of the raw bytes).
#include "daemon/monitor/cert_rules.h"
#include "platform/cert/certcontext.h"

#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace cv5::daemon;
    const std::span<const std::uint8_t> bytes(data, size);
    std::size_t length = 0;
    (void)extractRsaModulus(bytes, nullptr, &length);
    const auto context = cv5::platform::CertContext::fromDer(bytes);
    if (!context)
        return 0;
    (void)storeByCertificate(*context);
    (void)keySpecByKeyUsage(*context);
    (void)expiresWithin(context->notAfter(), 30);
    const std::vector<std::uint8_t> publicKey = subjectPublicKeyBytes(*context);
    length = 0;
    if (extractRsaModulus(publicKey, nullptr, &length) == CKR_BUFFER_TOO_SMALL || length > 0) {
        std::vector<std::uint8_t> modulus(length);
        (void)extractRsaModulus(publicKey, modulus.data(), &length);
    }
    return 0;
}
