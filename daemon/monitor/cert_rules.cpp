/*
 * Helpers for registering a token certificate that need no token session: reading the RSA modulus
 * out of DER, choosing a store and key spec from the certificate itself, building a length-capped
 * container path, deciding which "MY" entries an unregistration deletes, and the expiry test. The
 * watcher calls them after its own token queries, or in place of those queries when the token is
 * absent.
 */
#include "daemon/monitor/cert_rules.h"

#include <openssl/x509.h>

#include "platform/cert/certcontext.h"

namespace cv5::daemon {

// Example: 30 82 01 0A 02 82 01 01 00 … skips the two sequence length bytes, reads the integer
// length 0x0101 = 257, drops the 00 byte and reports 256.
CK_RV extractRsaModulus(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t* outLen) {
    if (in.empty() || !outLen)
        return CKR_ARGUMENTS_BAD;
    std::size_t p = 0;
    if (in[p++] != 0x30 || p >= in.size())
        return CKR_GENERAL_ERROR;
    // A long-form sequence length is not read but stepped over: its low seven bits give the number
    // of bytes to skip.
    const std::uint8_t seqLen = in[p++];
    if (seqLen > 0x80)
        p += seqLen & 0x7F;
    if (p + 2 > in.size() || in[p++] != 0x02)
        return CKR_GENERAL_ERROR;
    std::size_t len = in[p++];
    // Only one- or two-byte long-form integer lengths are accepted, so the largest modulus length
    // read is 65535.
    if (len > 0x80) {
        const std::size_t count = len & 0x7F;
        if (count < 1 || count > 2 || p + count > in.size())
            return CKR_GENERAL_ERROR;
        len = 0;
        for (std::size_t i = 0; i < count; ++i)
            len = (len << 8) | in[p++];
    }
    if (len == 0 || p + len > in.size())
        return CKR_GENERAL_ERROR;
    // In DER a leading 00 only keeps a modulus with its top bit set positive, so it is not part of
    // the modulus.
    if (in[p] == 0x00) {
        ++p;
        --len;
    }
    if (len == 0)
        return CKR_GENERAL_ERROR;
    // Size query: the same length rule as below applies and nothing is written.
    if (!out) {
        *outLen = len;
        return CKR_OK;
    }
    if (*outLen < len) {
        *outLen = len;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(p), in.begin() + static_cast<std::ptrdiff_t>(p + len),
              out);
    *outLen = len;
    return CKR_OK;
}

std::vector<std::uint8_t> subjectPublicKeyBytes(const platform::CertContext& cert) {
    // The bit string's contents without its unused-bits byte; an empty vector when the certificate
    // has no key bit string.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.x509());
    if (!bits)
        return {};
    const unsigned char* data = ASN1_STRING_get0_data(bits);
    return std::vector<std::uint8_t>(data, data + ASN1_STRING_length(bits));
}

std::string_view storeByCertificate(const platform::CertContext& cert) {
    // Self-signed is a signature that verifies with the certificate's own key; the names are not asked
    // (a root renamed by its issuer field is still a root, and a name alone proves nothing).
    EVP_PKEY* ownKey = X509_get0_pubkey(cert.x509());
    if (ownKey && X509_verify(cert.x509(), ownKey) == 1)
        return platform::kStoreRoot;
    // A basicConstraints extension decides on its own; the key usage is consulted only when that
    // extension is absent.
    const auto bc = cert.basicConstraints();
    if (bc.present)
        return bc.isCa ? platform::kStoreCa : platform::kStoreAddressBook;
    // keyCertSign 0x04, cRLSign 0x02 in the first byte.
    if (cert.intendedKeyUsage() & 0x06)
        return platform::kStoreCa;
    return platform::kStoreAddressBook;
}

std::uint32_t keySpecByKeyUsage(const platform::CertContext& cert) {
    const auto usage = cert.keyUsage();
    if (!usage)
        return platform::kAtKeyExchange;
    // Only the first key-usage byte is tested, and encipherment is checked first: 0xA0
    // (digitalSignature with keyEncipherment) gives AT_KEYEXCHANGE, while 0x80 alone gives
    // AT_SIGNATURE.
    const std::uint8_t first = static_cast<std::uint8_t>(*usage & 0xFF);
    if (first & 0x30) // keyEncipherment, dataEncipherment
        return platform::kAtKeyExchange;
    if (first & 0xC0) // digitalSignature, nonRepudiation
        return platform::kAtSignature;
    return platform::kAtKeyExchange;
}

std::optional<std::u16string> containerPath(std::u16string_view slotDescription,
                                            std::u16string_view container) {
    std::u16string path = u"\\\\.\\";
    path += slotDescription;
    path += u'\\';
    path += container;
    // The limit counts the whole path, prefix and separator included.
    if (path.size() >= kMaxPath)
        return std::nullopt;
    return path;
}

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size())
        return false;
    // Only ASCII a-z is folded; every other character must match exactly.
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

bool providerContainsOurs(std::u16string_view provider) {
    // A substring test, so any provider name containing ours counts; providerIsOurs requires
    // equality instead.
    return provider.find(kCspProviderName) != std::u16string_view::npos;
}

bool unregisterDeletes(const platform::KeyProvInfo& entry, std::u16string_view path,
                       std::u16string_view container, std::uint32_t keySpec) {
    // An entry with no container name or no provider name is never deleted.
    if (entry.containerName.empty() || entry.providerName.empty())
        return false;
    if (entry.keySpec != keySpec || !providerContainsOurs(entry.providerName))
        return false;
    // The bare container name is compared only when it is not empty.
    return equalsIgnoringCase(entry.containerName, path) ||
           (!container.empty() && equalsIgnoringCase(entry.containerName, container));
}

bool providerIsOurs(std::u16string_view provider) {
    return equalsIgnoringCase(provider, kCspProviderName);
}

bool namesOurProvider(const platform::KeyProvInfo& entry) {
    return providerIsOurs(entry.providerName);
}

bool expiresWithin(std::time_t notAfter, int days, std::chrono::system_clock::time_point now) {
    // Example: days 30 moves the limit 2,592,000 seconds past now; days 0 compares the not-after
    // time with now itself.
    const std::time_t limit =
        std::chrono::system_clock::to_time_t(now) + static_cast<std::time_t>(days) * 86400;
    return notAfter <= limit;
}

} // namespace cv5::daemon
