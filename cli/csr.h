// A PKCS#10 certification request whose signature is made elsewhere (on the token): the request is built
// with OpenSSL, its to-be-signed bytes go to the signer, and the signature is set into it.
#pragma once

#include <QString>

#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cv5::cli {

struct X509NameDeleter {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameDeleter>;

// "/CN=Alice/O=Example" (a '/' inside a value is written "\/"); null with the reason in error.
X509NamePtr parseSubject(const QString& text, QString& error);
// The name as Windows forms a simple display name: CN, else OU, else O, else e-mail, else the first entry.
std::string simpleDisplayName(const X509_NAME* name);

inline constexpr const char* kDefaultKeyUsage = "digitalSignature,keyEncipherment";

// Signs the DER bytes with SHA-256 and RSA PKCS#1 v1.5; false when it cannot.
using RequestSigner = std::function<bool(const std::vector<uint8_t>& tbs, std::vector<uint8_t>& signature)>;

// The request for the RSA public key (modulus, exponent: big-endian bytes) with a critical key usage
// extension (OpenSSL's names, comma-separated), signed by signer and checked against the key. PEM text.
bool buildSignedRequest(const X509_NAME* subject, const QString& keyUsage,
                        const std::vector<uint8_t>& modulus, const std::vector<uint8_t>& exponent,
                        const RequestSigner& signer, std::string& pem, QString& error);

// Checks the key usage names without building anything; false with the reason.
bool checkKeyUsage(const QString& keyUsage, QString& error);

} // namespace cv5::cli
