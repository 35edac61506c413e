/*
 * Fills a CertificateFields from an X509 certificate: the DER encodings of its subject, issuer,
 * serial and whole certificate, then a label read from a platform certificate context built from
 * that same DER.
 */
#include "manager/certs/import/certificate_fields.h"

#include "platform/cert/certcontext.h"

namespace cv5::manager {
namespace import {

namespace {

// Calls the i2d function twice: once with null to learn the length, then to write into the sized
// buffer. A failed first call or a second length that differs counts as failure.
template <typename T, typename Encode> bool encode(const T* obj, Encode fn, std::vector<std::uint8_t>& out) {
    const int len = fn(obj, nullptr);
    if (len <= 0)
        return false;
    out.resize(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    return fn(obj, &p) == len;
}

} // namespace

bool certificateFields(const X509* cert, CertificateFields& out) {
    if (!encode(X509_get_subject_name(cert), i2d_X509_NAME, out.subject) ||
        !encode(X509_get_issuer_name(cert), i2d_X509_NAME, out.issuer) ||
        !encode(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER, out.serial) ||
        !encode(cert, i2d_X509, out.value))
        return false;
    const auto context = cv5::platform::CertContext::fromDer(out.value);
    if (!context)
        return false;
    out.label = context->simpleDisplayName();
    return true;
}

} // namespace import

} // namespace cv5::manager
