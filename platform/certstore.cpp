#include "platform/certstore.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace cv5::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNames[] = {kStoreMy, kStoreRoot, kStoreCa, kStoreAddressBook};

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool isThumbprint(std::string_view s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

std::string toHex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view s) {
    if (s.size() % 2 != 0)
        return std::nullopt;
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                      : -1;
    };
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = digit(s[i]), lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::vector<std::uint8_t> utf16Bytes(std::u16string_view s) {
    std::vector<std::uint8_t> out;
    for (char16_t u : s) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

std::u16string utf16Text(const std::vector<std::uint8_t>& b) {
    std::u16string s;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        s += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
    return s;
}

std::string numberHex(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
    return buf;
}

std::string formatProperties(const CertProperties& p) {
    std::string out;
    if (p.friendlyName)
        out += "friendly_name=" + toHex(*p.friendlyName) + "\n";
    if (p.keyProvInfo) {
        const KeyProvInfo& k = *p.keyProvInfo;
        out += "prov_container=" + toHex(utf16Bytes(k.containerName)) + "\n";
        out += "prov_name=" + toHex(utf16Bytes(k.providerName)) + "\n";
        out += "prov_type=" + numberHex(k.providerType) + "\n";
        out += "prov_flags=" + numberHex(k.flags) + "\n";
        out += "prov_keyspec=" + numberHex(k.keySpec) + "\n";
    }
    return out;
}

// Unknown keys are ignored, so a later version may add properties.
CertProperties parseProperties(const std::string& text) {
    CertProperties p;
    KeyProvInfo k;
    bool anyProv = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        auto bytes = fromHex(line.substr(eq + 1));
        if (!bytes)
            continue;
        auto number = [&] {
            std::uint32_t v = 0;
            for (std::uint8_t b : *bytes)
                v = (v << 8) | b;
            return v;
        };
        if (key == "friendly_name") {
            p.friendlyName = *bytes;
        } else if (key == "prov_container") {
            k.containerName = utf16Text(*bytes), anyProv = true;
        } else if (key == "prov_name") {
            k.providerName = utf16Text(*bytes), anyProv = true;
        } else if (key == "prov_type") {
            k.providerType = number(), anyProv = true;
        } else if (key == "prov_flags") {
            k.flags = number(), anyProv = true;
        } else if (key == "prov_keyspec") {
            k.keySpec = number(), anyProv = true;
        }
    }
    if (anyProv)
        p.keyProvInfo = k;
    return p;
}

bool readFile(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

// New entries are private to the user, as the temporary file they start from.
bool replaceFile(const fs::path& file, std::string_view data) {
    return replaceFileAtomically(file, data, 0600) == 0;
}

bool isOneCertificate(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const bool ok = x && p == der.data() + der.size();
    X509_free(x);
    return ok;
}

// Exclusive lock on the store for one change.
class StoreLock {
public:
    explicit StoreLock(const fs::path& dir) {
        fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~StoreLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// What one add does to an entry, given the entry as it is (existing) before it.
struct AddPlan {
    StoreResult result = StoreResult::Ok;
    StoredCert entry; // the entry afterwards (the existing one when the add is refused)
    bool writeProperties = false;
    bool writeCertificate = false;
};

AddPlan planAdd(std::string thumb, std::span<const std::uint8_t> der, const CertProperties& properties,
                AddDisposition disposition, const std::optional<StoredCert>& existing) {
    AddPlan plan;
    plan.entry = StoredCert{std::move(thumb), std::vector<std::uint8_t>(der.begin(), der.end()), properties};
    if (existing) {
        if (disposition == AddDisposition::AddNew) {
            plan.result = StoreResult::Exists;
            plan.entry = *existing;
            return plan;
        }
        if (disposition == AddDisposition::UseExisting) {
            plan.entry = *existing;
            if (!plan.entry.properties.friendlyName)
                plan.entry.properties.friendlyName = properties.friendlyName;
            if (!plan.entry.properties.keyProvInfo)
                plan.entry.properties.keyProvInfo = properties.keyProvInfo;
            if (plan.entry.properties == existing->properties)
                return plan;
        }
    }
    // Properties first: the certificate file is what makes the entry visible.
    plan.writeProperties = true;
    plan.writeCertificate = !existing || disposition == AddDisposition::ReplaceExisting;
    return plan;
}

std::string_view bytesOf(const std::vector<std::uint8_t>& der) {
    return {reinterpret_cast<const char*>(der.data()), der.size()};
}

} // namespace

std::string sha1Thumbprint(std::span<const std::uint8_t> der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr) != 1)
        return {};
    return toHex(std::span<const std::uint8_t>(md, len));
}

bool CertStore::open(std::string_view name) {
    dir_.clear();
    const std::string canonical = upper(name);
    if (std::find(std::begin(kNames), std::end(kNames), canonical) == std::end(kNames))
        return false;
    const fs::path dir = certStoreDir(canonical);
    if (!ensureDir(dir, 0700) || !isOwnedDir(dir))
        return false;
    dir_ = dir;
    return true;
}

std::optional<StoredCert> CertStore::load(const std::string& thumbprint) const {
    StoredCert c;
    std::string der;
    if (!readFile(dir_ / (thumbprint + ".cer"), der))
        return std::nullopt;
    c.der.assign(der.begin(), der.end());
    // A file whose bytes do not match its name is not an entry of ours.
    c.thumbprint = sha1Thumbprint(c.der);
    if (c.thumbprint != thumbprint)
        return std::nullopt;
    std::string props;
    if (readFile(dir_ / (thumbprint + ".props"), props))
        c.properties = parseProperties(props);
    return c;
}

StoreResult CertStore::add(std::span<const std::uint8_t> der, const CertProperties& properties,
                           AddDisposition disposition, StoredCert* stored) {
    if (!isOpen())
        return StoreResult::NotOpen;
    if (der.empty() || !isOneCertificate(der))
        return StoreResult::BadCertificate;
    StoreLock lock(dir_);
    if (!lock.held())
        return StoreResult::IoError;
    const std::string thumb = sha1Thumbprint(der);
    const AddPlan plan = planAdd(thumb, der, properties, disposition, load(thumb));
    if (plan.writeProperties && !replaceFile(dir_ / (thumb + ".props"), formatProperties(plan.entry.properties)))
        return StoreResult::IoError;
    if (plan.writeCertificate && !replaceFile(dir_ / (thumb + ".cer"), bytesOf(plan.entry.der)))
        return StoreResult::IoError;
    if (stored)
        *stored = plan.entry;
    return plan.result;
}

std::vector<StoreResult> CertStore::addAll(std::span<const AddRequest> requests) {
    std::vector<StoreResult> results(requests.size(), StoreResult::NotOpen);
    if (!isOpen())
        return results;
    StoreLock lock(dir_);
    if (!lock.held()) {
        std::fill(results.begin(), results.end(), StoreResult::IoError);
        return results;
    }
    // Entries as the requests before leave them: a later request sees them before they are on disk.
    std::map<std::string, StoredCert> staged;
    std::vector<std::size_t> writers;
    AtomicFileGroup files;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const AddRequest& r = requests[i];
        if (r.der.empty() || !isOneCertificate(r.der)) {
            results[i] = StoreResult::BadCertificate;
            continue;
        }
        const std::string thumb = sha1Thumbprint(r.der);
        const auto seen = staged.find(thumb);
        const AddPlan plan = planAdd(thumb, r.der, r.properties, r.disposition,
                                     seen != staged.end() ? std::optional(seen->second) : load(thumb));
        results[i] = plan.result;
        if (!plan.writeProperties && !plan.writeCertificate)
            continue;
        writers.push_back(i);
        if ((plan.writeProperties &&
             files.add(dir_ / (thumb + ".props"), formatProperties(plan.entry.properties), 0600) != 0) ||
            (plan.writeCertificate && files.add(dir_ / (thumb + ".cer"), bytesOf(plan.entry.der), 0600) != 0)) {
            results[i] = StoreResult::IoError;
            continue;
        }
        staged[thumb] = plan.entry;
    }
    if (files.commit() != 0)
        for (const std::size_t i : writers)
            results[i] = StoreResult::IoError;
    return results;
}

std::vector<StoredCert> CertStore::enumerate() const {
    std::vector<StoredCert> out;
    if (!isOpen())
        return out;
    DIR* d = ::opendir(dir_.c_str());
    if (!d)
        return out;
    std::vector<std::string> thumbs;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() == 44 && n.compare(40, 4, ".cer") == 0 &&
            isThumbprint(std::string_view(n).substr(0, 40)))
            thumbs.push_back(n.substr(0, 40));
    }
    ::closedir(d);
    std::sort(thumbs.begin(), thumbs.end());
    for (const auto& t : thumbs)
        if (auto c = load(t))
            out.push_back(std::move(*c));
    return out;
}

std::optional<StoredCert> CertStore::find(std::string_view thumbprint) const {
    const std::string t = upper(thumbprint);
    if (!isOpen() || !isThumbprint(t))
        return std::nullopt;
    return load(t);
}

std::optional<StoredCert> CertStore::findByDer(std::span<const std::uint8_t> der) const {
    auto c = find(sha1Thumbprint(der));
    if (c && std::equal(c->der.begin(), c->der.end(), der.begin(), der.end()))
        return c;
    return std::nullopt;
}

StoreResult CertStore::remove(std::string_view thumbprint) {
    const std::string t = upper(thumbprint);
    if (!isOpen())
        return StoreResult::NotOpen;
    if (!isThumbprint(t))
        return StoreResult::NotFound;
    StoreLock lock(dir_);
    if (!lock.held())
        return StoreResult::IoError;
    // The certificate file first: without it the entry is gone, a left-over .props is ignored.
    if (::unlink((dir_ / (t + ".cer")).c_str()) != 0)
        return errno == ENOENT ? StoreResult::NotFound : StoreResult::IoError;
    ::unlink((dir_ / (t + ".props")).c_str());
    return StoreResult::Ok;
}

StoreResult CertStore::setProperties(std::string_view thumbprint, const CertProperties& properties) {
    const std::string t = upper(thumbprint);
    if (!isOpen())
        return StoreResult::NotOpen;
    StoreLock lock(dir_);
    if (!lock.held())
        return StoreResult::IoError;
    if (!isThumbprint(t) || !load(t))
        return StoreResult::NotFound;
    return replaceFile(dir_ / (t + ".props"), formatProperties(properties)) ? StoreResult::Ok
                                                                            : StoreResult::IoError;
}

} // namespace cv5::platform
