// The PKCS#12 reader over any DER: no password, then a one-byte password.
#include "manager/certs/import/pkcs12_parser.h"

#include <cstdint>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

using namespace cv5::manager;
using namespace cv5::manager::import;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const unsigned char* p = data;
    // Input that does not decode as PKCS#12 leaves p12 null, so both parses are skipped.
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(size)));
    if (p12) {
        Pkcs12Contents none;
        (void)parsePkcs12WithAny(p12.get(), {}, none);
        Pkcs12Contents withPassword;
        (void)parsePkcs12WithAny(p12.get(), {SecureBytes{'1'}}, withPassword);
    }
    // Clears OpenSSL's error queue so that errors from one input do not carry over into the next.
    ERR_clear_error();
    return 0;
}
