/*
 * Builds the PKCS#11 attribute arrays for the three token objects of an import: a certificate, an
 * RSA public key and an RSA private key. AttributeTemplate copies every value into its own buffer
 * before adding a CK_ATTRIBUTE that points at that copy, so callers may pass temporaries and
 * locals. Values sit in a deque, whose emplace_back does not relocate existing elements, so
 * pointers taken for earlier attributes stay valid as later ones are added. The three builder
 * functions add attributes in a fixed sequence and take their usage bits from one UsageFlags
 * value.
 */
#include "manager/certs/import/object_templates.h"

#include <cstring>

#include "pkcs11/vendor.h"

namespace cv5::manager {
namespace import {

// The copy is made first and the attribute then points into it; a zero length gives an empty
// buffer and a null pValue with ulValueLen 0.
void AttributeTemplate::addBytes(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t len) {
    SecureBytes& v = values_.emplace_back(len);
    if (len > 0)
        std::memcpy(v.data(), data, len);
    attrs_.push_back({type, v.empty() ? nullptr : v.data(), static_cast<CK_ULONG>(len)});
}

// The local value only has to live until addBytes has copied it.
void AttributeTemplate::addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    // The platform's own CK_ULONG width: 8 bytes on 64-bit Linux.
    addBytes(type, &value, sizeof value);
}

void AttributeTemplate::addBool(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    addBytes(type, &b, sizeof b);
}

// The string is assembled in a temporary with its optional NUL and then copied again by addBytes,
// so the temporary may go when this returns.
void AttributeTemplate::addText(CK_ATTRIBUTE_TYPE type, std::string_view text, bool withNul) {
    SecureBytes v(text.begin(), text.end());
    if (withNul)
        v.push_back(0);
    addBytes(type, v);
}

// Fields are decrypt, sign, encrypt, verify: selector 1 gives decrypt and encrypt, 2 gives sign
// and verify, and 0 or any other value turns all four on.
UsageFlags usageFlags(int selector) {
    switch (selector) {
    case 1:
        return {true, false, true, false};
    case 2:
        return {false, true, false, true};
    default:
        return {true, true, true, true};
    }
}

AttributeTemplate certificateTemplate(const CertificateFields& cert, const std::vector<std::uint8_t>& id,
                                      const std::string& containerName) {
    AttributeTemplate t;
    t.addUlong(CKA_CLASS, CKO_CERTIFICATE);
    t.addBool(CKA_TOKEN, true);
    t.addBool(CKA_PRIVATE, false);
    t.addText(CKA_LABEL, cert.label, false);
    t.addUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    t.addBytes(CKA_SUBJECT, cert.subject);
    t.addBytes(CKA_ISSUER, cert.issuer);
    t.addBytes(CKA_SERIAL_NUMBER, cert.serial);
    t.addBytes(CKA_VALUE, cert.value);
    t.addBytes(CKA_ID, id);
    t.addText(CKA_VENDOR_CONTAINER_NAME, containerName, true);
    return t;
}

AttributeTemplate publicKeyTemplate(const std::string& label, const std::vector<std::uint8_t>& id,
                                    const std::vector<std::uint8_t>& subject, const SecureBytes& n,
                                    const SecureBytes& e, const std::string& containerName,
                                    UsageFlags usage) {
    AttributeTemplate t;
    t.addUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    t.addBool(CKA_TOKEN, true);
    t.addBool(CKA_PRIVATE, false);
    t.addText(CKA_LABEL, label, false);
    t.addUlong(CKA_KEY_TYPE, CKK_RSA);
    t.addBytes(CKA_ID, id);
    t.addBytes(CKA_SUBJECT, subject);
    t.addBytes(CKA_MODULUS, n);
    t.addBytes(CKA_PUBLIC_EXPONENT, e);
    t.addText(CKA_VENDOR_CONTAINER_NAME, containerName, true);
    t.addBool(CKA_ENCRYPT, usage.encrypt);
    t.addBool(CKA_VERIFY, usage.verify);
    return t;
}

// Only this template sets CKA_PRIVATE true, and it takes decrypt and sign from the flags, while
// the public key takes encrypt and verify from the same value.
AttributeTemplate privateKeyTemplate(const std::string& label, const std::vector<std::uint8_t>& id,
                                     const std::vector<std::uint8_t>& subject, const RsaComponents& key,
                                     const std::string& containerName, UsageFlags usage) {
    AttributeTemplate t;
    t.addUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    t.addBool(CKA_TOKEN, true);
    t.addBool(CKA_PRIVATE, true);
    t.addText(CKA_LABEL, label, false);
    t.addUlong(CKA_KEY_TYPE, CKK_RSA);
    t.addBytes(CKA_ID, id);
    t.addBytes(CKA_SUBJECT, subject);
    t.addBytes(CKA_MODULUS, key.n);
    t.addBytes(CKA_PUBLIC_EXPONENT, key.e);
    t.addBytes(CKA_PRIVATE_EXPONENT, key.d);
    t.addBytes(CKA_PRIME_1, key.p);
    t.addBytes(CKA_PRIME_2, key.q);
    t.addBytes(CKA_EXPONENT_1, key.dmp1);
    t.addBytes(CKA_EXPONENT_2, key.dmq1);
    t.addBytes(CKA_COEFFICIENT, key.iqmp);
    t.addText(CKA_VENDOR_CONTAINER_NAME, containerName, true);
    t.addBool(CKA_DECRYPT, usage.decrypt);
    t.addBool(CKA_SIGN, usage.sign);
    return t;
}

} // namespace import

} // namespace cv5::manager
