// The rules of certificate registration that need no token: the RSA modulus of a public key, the store
// a certificate goes to by itself, its key spec by key usage, the container path, which "MY" entries an
// unregistration deletes, and the expiry test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "platform/certstore.h"

namespace cv5::platform {
class CertContext;
}

namespace cv5::daemon {

// The CSP the "MY" entries name.
inline constexpr std::u16string_view kCspProviderName = u"Corvalin CV5 CSP v1.0";
inline constexpr std::uint32_t kProvRsaFull = 1;
inline constexpr std::uint32_t kKeyProvFlags = 1;
// A container path must be shorter than this many characters.
inline constexpr std::size_t kMaxPath = 260;

// The modulus of a DER RSA public key (SEQUENCE { INTEGER modulus, INTEGER exponent }), its leading
// zero dropped. out may be null to learn the length. CKR_ARGUMENTS_BAD (7) without input,
// CKR_GENERAL_ERROR (5) for anything not of that shape, CKR_BUFFER_TOO_SMALL (0x150) when *outLen is
// smaller than the modulus (*outLen then holds the length needed).
CK_RV extractRsaModulus(std::span<const std::uint8_t> publicKey, std::uint8_t* out, std::size_t* outLen);
// The subject public key bytes of a certificate (the contents of its bit string).
std::vector<std::uint8_t> subjectPublicKeyBytes(const platform::CertContext& cert);

// The store of a certificate without a key pair on the token: "ROOT", "CA" or "ADDRESSBOOK".
std::string_view storeByCertificate(const platform::CertContext& cert);
// AT_KEYEXCHANGE or AT_SIGNATURE from the key usage (AT_KEYEXCHANGE without one).
std::uint32_t keySpecByKeyUsage(const platform::CertContext& cert);

// "\\.\" + slot description + "\" + container; nothing when it is not shorter than 260 characters.
std::optional<std::u16string> containerPath(std::u16string_view slotDescription,
                                            std::u16string_view container);

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b);

// Whether unregistering a certificate (its container path, bare container name and key spec) deletes
// this "MY" entry: the entry names this CSP (its provider name contains ours), the same key spec, and as
// its container either the path or the bare name, ignoring case. (A mere substring would also catch
// another container of the token, "AB" inside "ABC", and drop an entry whose token is still present.)
bool unregisterDeletes(const platform::KeyProvInfo& entry, std::u16string_view path,
                       std::u16string_view container, std::uint32_t keySpec);
// The providers whose entries an unregistration may delete.
bool providerContainsOurs(std::u16string_view provider);

// Whether a "MY" entry belongs to this CSP (the purge): its provider name is this CSP's, case ignored.
bool namesOurProvider(const platform::KeyProvInfo& entry);
bool providerIsOurs(std::u16string_view provider);

// The not-after time is at or before now + days, both in UTC.
bool expiresWithin(std::time_t notAfter, int days,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace cv5::daemon
