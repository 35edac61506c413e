/*
 * Reads one certificate file into an X509. The first three bytes decide the path. A file that
 * looksLikeDer accepts is capped at sizeLimit, parsed with d2i_X509, then written as PEM and read
 * back. Any other file is read whole up to 16 MiB, normalised by normalizePemText, checked against
 * sizeLimit and parsed as PEM. Every failure is returned as an import result constant.
 */
#include "manager/certs/import/cert_file_reader.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/pem.h>

#include "manager/certs/import/import_result.h"
#include "manager/certs/import/pem_text.h"

namespace cv5::manager {
namespace import {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Text files are normalised in memory; anything this large cannot shrink to a certificate within the
// limit without being mostly surrounding text, and is not read whole.
constexpr long kMaxTextFile = 16L * 1024 * 1024;

bool fileSize(std::FILE* f, long& size) {
    if (std::fseek(f, 0, SEEK_END) != 0)
        return false;
    size = std::ftell(f);
    return size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
}

bool readAll(std::FILE* f, long size, std::vector<unsigned char>& data) {
    data.resize(static_cast<std::size_t>(size));
    // A zero-byte file succeeds here with empty data and fails later in parsing.
    return size == 0 || std::fread(data.data(), 1, data.size(), f) == data.size();
}

int readDer(const std::vector<unsigned char>& der, X509Ptr& out) {
    const unsigned char* p = der.data();
    // d2i_X509 parses only the first DER object; any bytes after it are ignored.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert)
        return kImportNotSupported;
    // Pass it through PEM once so that the DER and the text path import the same form.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return kImportNoSpace;
    if (PEM_write_bio_X509(bio.get(), cert.get()) != 1)
        return kImportNotSupported;
    out.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return out ? kImportDone : kImportNotSupported;
}

int readText(const std::vector<unsigned char>& raw, std::size_t sizeLimit, X509Ptr& out) {
    std::string pem =
        normalizePemText(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    if (pem.size() > sizeLimit)
        return kImportNoSpace;
    // The buffer is read-only and borrows pem, which outlives bio within this call.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return kImportNoSpace;
    out.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return out ? kImportDone : kImportNotSupported;
}

} // namespace

int readCertificateFile(const std::string& path, std::size_t sizeLimit, X509Ptr& out) {
    out.reset();
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return kImportFileNotFound;
    unsigned char head[3] = {};
    std::size_t got = std::fread(head, 1, sizeof head, f.get());
    if (std::ferror(f.get()))
        return kImportFileNotFound;
    long size = 0;
    // fileSize also seeks back to the start, so the three head bytes are read again as part of
    // data.
    if (!fileSize(f.get(), size))
        return kImportFileNotFound;

    std::vector<unsigned char> data;
    if (looksLikeDer(head, got)) {
        if (static_cast<unsigned long>(size) > sizeLimit)
            return kImportNoSpace;
        if (!readAll(f.get(), size, data))
            return kImportFileNotFound;
        return readDer(data, out);
    }
    // The 16 MiB cap applies to the raw text file, and sizeLimit to the normalised text. A 20 MiB
    // text file is refused without being read.
    if (size > kMaxTextFile)
        return kImportNoSpace;
    if (!readAll(f.get(), size, data))
        return kImportFileNotFound;
    return readText(data, sizeLimit, out);
}

} // namespace import

} // namespace cv5::manager
