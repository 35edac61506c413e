// The attribute templates of the objects an import writes: the certificate (11 attributes), the RSA
// public key (12) and the RSA private key (18), each in the order the token expects.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "manager/certs/import/rsa_key.h"
#include "pkcs11/pkcs11.h"
#include "platform/secure_bytes.h"

namespace cv5::manager {
namespace import {

using platform::SecureBytes;

// Owns the values its attributes point to; values are wiped when the template goes.
class AttributeTemplate {
public:
    AttributeTemplate() = default;
    AttributeTemplate(const AttributeTemplate&) = delete;
    AttributeTemplate& operator=(const AttributeTemplate&) = delete;
    AttributeTemplate(AttributeTemplate&&) = default;
    AttributeTemplate& operator=(AttributeTemplate&&) = default;

    void addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void addBool(CK_ATTRIBUTE_TYPE type, bool value);
    void addBytes(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t len);
    template <typename Bytes> void addBytes(CK_ATTRIBUTE_TYPE type, const Bytes& b) {
        addBytes(type, b.data(), b.size());
    }
    // The text's bytes, followed by a NUL when withNul.
    void addText(CK_ATTRIBUTE_TYPE type, std::string_view text, bool withNul);

    CK_ATTRIBUTE* data() { return attrs_.data(); }
    CK_ULONG count() const { return static_cast<CK_ULONG>(attrs_.size()); }
    const std::vector<CK_ATTRIBUTE>& attributes() const { return attrs_; }

private:
    std::deque<SecureBytes> values_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

struct CertificateFields {
    std::string label; // subject display name, UTF-8
    std::vector<std::uint8_t> subject, issuer, serial, value;
};

struct UsageFlags {
    bool decrypt, sign, encrypt, verify;
};
// 1: exchange only, 2: signature only, anything else: both.
UsageFlags usageFlags(int selector);

// id and containerName are written as given; the container name gets its NUL.
AttributeTemplate certificateTemplate(const CertificateFields& cert, const std::vector<std::uint8_t>& id,
                                      const std::string& containerName);
AttributeTemplate publicKeyTemplate(const std::string& label, const std::vector<std::uint8_t>& id,
                                    const std::vector<std::uint8_t>& subject, const SecureBytes& n,
                                    const SecureBytes& e, const std::string& containerName, UsageFlags usage);
AttributeTemplate privateKeyTemplate(const std::string& label, const std::vector<std::uint8_t>& id,
                                     const std::vector<std::uint8_t>& subject, const RsaComponents& key,
                                     const std::string& containerName, UsageFlags usage);

} // namespace import

} // namespace cv5::manager
