#pragma once
// Builds real X.509 certificates with OpenSSL for tests, the screenshots and the benchmark.

#include <cstdint>
#include <ctime>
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

// DER of the certificate; fails the current test (and returns empty) on error.
std::vector<uint8_t> makeCert(const CertSpec& spec);

} // namespace cv5test
