// A certificate file as the import reads it from disk: DER, PEM with surrounding text or bare Base64.
#include "manager/certs/import/cert_file_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/err.h>

namespace {
int g_fd = -1;
std::string g_path;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fd = memfd_create("cert", MFD_CLOEXEC);
    if (g_fd < 0)
        std::abort();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    cv5::manager::import::X509Ptr cert;
    (void)cv5::manager::import::readCertificateFile(g_path, 64 * 1024, cert);
    ERR_clear_error();
    return 0;
}
