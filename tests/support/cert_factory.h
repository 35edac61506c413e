#pragma once
// Builds real X.509 certificates with OpenSSL for tests, the screenshots and the benchmark.

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cv5test {

using NameParts = std::vector<std::pair<std::string, std::string>>; // {"CN", "UTF-8 value"}

struct CertSpec {
    NameParts subject{{"CN", "Test"}};
    NameParts issuer;          // empty: self-issued and signed with its own key
    std::time_t notBefore = 0; // 0: an hour ago
    std::time_t notAfter = 0;  // 0: a year from now
    long serial = 1;
    bool rsa = false; // RSA 2048 instead of EC P-256
    // Extensions in OpenSSL config syntax, e.g. {"basicConstraints", "critical,CA:TRUE"}.
    std::vector<std::pair<std::string, std::string>> extensions;
};

struct KeyFree {
    void operator()(EVP_PKEY* key) const;
};
struct X509Free {
    void operator()(X509* cert) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// DER of the certificate; fails the current test (and returns empty) on error.
std::vector<uint8_t> makeCert(const CertSpec& spec);

// A fresh key of the caller's own, for a test that needs the private key too (PKCS#12 files, key
// matching): RSA of rsaBits, or EC P-256 when rsaBits is 0. Fails the current test on error.
KeyPtr makeKey(int rsaBits = 0);
// The certificate for the caller's key (spec.rsa is not used): self-signed with it unless spec.issuer is
// set. Null, and the current test failed, on error.
X509Ptr makeX509(const CertSpec& spec, EVP_PKEY* key);
std::vector<uint8_t> makeCert(const CertSpec& spec, EVP_PKEY* key);

// The subject's common name, empty if it has none.
std::string commonName(const X509* cert);

} // namespace cv5test
