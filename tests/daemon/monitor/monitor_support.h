// Certificates made at test time and a writer that puts objects on the virtual token in-process.
// Shared by the monitor tests and the daemon benchmarks (no GoogleTest here).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/module_loader.h"
#include "pkcs11/vendor.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace cv5test {

using Bytes = std::vector<std::uint8_t>;

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A fresh RSA key of 1024 bits (enough for tests, quick to make).
Key makeKey();
// The big-endian modulus without leading zeros, as CKA_MODULUS holds it.
Bytes modulusOf(EVP_PKEY* key);

struct CertSpec {
    std::string cn = "Test";
    EVP_PKEY* key = nullptr;       // subject key
    EVP_PKEY* issuerKey = nullptr; // null: self-signed
    std::string issuerCn = "Test Issuer CA";
    int basicConstraintsCa = -1;      // -1 none, 0 CA:FALSE, 1 CA:TRUE
    std::string keyUsage;             // OpenSSL form, e.g. "digitalSignature,keyEncipherment"; empty: none
    long validSeconds = 365L * 86400; // not-after = now + this
    long serial = 1;
};
Bytes makeCertificate(const CertSpec& spec);

// Loads the module in this process, initialising it unless the process already did (then it leaves the
// finalisation to that owner). Logs in as the user to create and destroy objects.
class TokenWriter {
public:
    explicit TokenWriter(const std::string& modulePath, std::string userPin = "12345678");
    ~TokenWriter();
    TokenWriter(const TokenWriter&) = delete;
    TokenWriter& operator=(const TokenWriter&) = delete;

    CK_FUNCTION_LIST* functions() const { return f_; }
    // 0 when the object could not be created.
    CK_OBJECT_HANDLE addCertificate(CK_SLOT_ID slot, const Bytes& der, const std::string& id,
                                    const std::string& container,
                                    const std::optional<Bytes>& friendlyName = std::nullopt);
    // As another tool writes it: no container name.
    CK_OBJECT_HANDLE addForeignCertificate(CK_SLOT_ID slot, const Bytes& der, const std::string& id);
    CK_OBJECT_HANDLE addPublicKey(CK_SLOT_ID slot, EVP_PKEY* key, const std::string& id,
                                  const std::string& container, bool encrypt = true);
    CK_RV destroy(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle);
    std::optional<Bytes> attribute(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type);

private:
    CK_OBJECT_HANDLE create(CK_SLOT_ID slot, std::vector<CK_ATTRIBUTE>& templ);

    cv5::pkcs11::ModuleLoader loader_; // finalises only what it initialised
    CK_FUNCTION_LIST* f_ = nullptr;
    std::string pin_;
};

// UTF-16LE bytes of ASCII text with a terminating zero (a friendly name as Windows keeps it).
Bytes wideBytes(const std::string& ascii);

} // namespace cv5test
