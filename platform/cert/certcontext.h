#pragma once
// A decoded X.509 certificate, the counterpart of a CryptoAPI certificate context. Immutable after
// fromDer(); copies share the decoded certificate. All text is UTF-8.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace cv5::platform {

class CertContext {
public:
    struct BasicConstraints {
        bool present = false;
        bool isCa = false;
        long pathLength = -1; // -1: no limit given
    };
    struct Extension {
        std::string oid;  // dotted form
        std::string name; // OpenSSL's long name, or the dotted form when it has none
        bool critical = false;
        std::string value; // as OpenSSL prints it; a hex dump when it cannot decode it
    };

    // Fails on bytes that are not exactly one DER certificate (trailing bytes included).
    static std::optional<CertContext> fromDer(std::span<const uint8_t> der);

    // What a list of certificates shows, read without building the public key (a full decode costs
    // tens of times more). Refuses what fromDer() refuses. When the subject has none of CN, OU, O
    // and e-mail address, the display name needs the extensions: fullContextNeeded is set and
    // displayName is empty, and fromDer() gives the name.
    struct Summary {
        std::string displayName;
        bool fullContextNeeded = false;
        std::time_t notBefore = 0;
        std::time_t notAfter = 0;
        int timeValidity(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    };
    static std::optional<Summary> summaryFromDer(std::span<const uint8_t> der);

    // Subject CN, else OU, else O, else e-mail address, else the first attribute of the name
    // (the way Windows forms its simple display name).
    std::string simpleDisplayName() const;
    std::string issuerDisplayName() const;

    // -1 not yet valid, 0 valid, 1 expired.
    int timeValidity(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
    int isTimeValid(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const {
        return timeValidity(now);
    }
    std::time_t notBefore() const { return notBefore_; }
    std::time_t notAfter() const { return notAfter_; }

    // The key usage bit string as Windows reports it: first byte digitalSignature (0x80) ...
    // encipherOnly (0x01), second byte decipherOnly (0x80). Empty when the extension is absent.
    std::optional<uint16_t> keyUsage() const;
    // The first byte only (0 when the extension is absent).
    uint8_t intendedKeyUsage() const;
    BasicConstraints basicConstraints() const;

    // Subject and issuer are equal and the signature verifies with the certificate's own key.
    bool isSelfSigned() const;

    std::vector<uint8_t> sha1Thumbprint() const;
    std::vector<uint8_t> sha256Thumbprint() const;

    const std::vector<uint8_t>& der() const { return der_; }
    std::vector<uint8_t> subjectDer() const;
    std::vector<uint8_t> issuerDer() const;
    // One line, RFC 2253 order and escaping, UTF-8 characters kept.
    std::string subjectText() const;
    std::string issuerText() const;
    // Upper-case hex of the serial number's content bytes, as stored.
    std::string serialHex() const;

    // For the viewer.
    int version() const; // 1, 2 or 3
    std::string signatureAlgorithm() const;
    std::string publicKeyType() const; // "RSA", "EC (prime256v1)", ...
    int publicKeyBits() const;
    std::vector<Extension> extensions() const;

    X509* x509() const { return cert_.get(); }

    // "AB:CD:..." or "ABCD..." when separator is 0.
    static std::string toHex(std::span<const uint8_t> bytes, char separator = 0);

private:
    CertContext() = default;
    std::shared_ptr<X509> cert_;
    std::vector<uint8_t> der_;
    std::time_t notBefore_ = 0;
    std::time_t notAfter_ = 0;
};

} // namespace cv5::platform
