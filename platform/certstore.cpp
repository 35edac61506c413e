#include "platform/certstore.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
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

// The provider index (see certstore.h): ".index" and one ".idx-<16 hex digits>" per provider.
constexpr std::string_view kIndexMarker = ".index";
constexpr std::string_view kIndexPrefix = ".idx-";
// Thumbprint lines of 41 bytes: room for a million entries of one provider.
constexpr std::size_t kMaxIndexFileBytes = 41u * 1024 * 1024;

bool isIndexFile(std::string_view name) {
    return name == kIndexMarker ||
           (name.size() == kIndexPrefix.size() + 16 && name.substr(0, kIndexPrefix.size()) == kIndexPrefix &&
            isThumbprint(std::string(name.substr(kIndexPrefix.size())) + std::string(24, '0')));
}

bool isEntryFile(std::string_view name) {
    return (name.size() == 44 && name.substr(40) == ".cer" && isThumbprint(name.substr(0, 40))) ||
           (name.size() == 46 && name.substr(40) == ".props" && isThumbprint(name.substr(0, 40))) ||
           isIndexFile(name);
}

// A store file as it is on disk: opened without following a link and without waiting (a FIFO), used
// only when it is a regular file of bounded size.
bool readStoreFile(int dirFd, const std::string& name, std::string& out,
                   std::size_t limit = kMaxStoreFileBytes) {
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > limit)
        return false;
    // One byte more than its size tells a file that grew.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    // Files are replaced, not rewritten: one that grew while it was read is not one of ours.
    return done <= static_cast<std::size_t>(st.st_size);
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
    explicit StoreLock(int dirFd)
        : fd_(::openat(dirFd, ".lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)) {
        struct stat st {};
        if (fd_.get() >= 0 && (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
            fd_.reset(-1);
            errno = EINVAL; // not a plain file
        }
        if (fd_.get() >= 0)
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    bool held() const { return fd_.get() >= 0; }

private:
    UniqueFd fd_;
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

// Adds the plan's files to the group, both or neither. 0, else the errno.
int stage(AtomicFileGroup& files, int dirFd, const std::string& thumb, const AddPlan& plan) {
    const std::size_t mark = files.size();
    int err = 0;
    // Properties first: the certificate file is what makes the entry visible.
    if (plan.writeProperties)
        err = files.add(dirFd, thumb + ".props", formatCertProperties(plan.entry.properties), 0600);
    if (err == 0 && plan.writeCertificate)
        err = files.add(dirFd, thumb + ".cer", bytesOf(plan.entry.der), 0600);
    if (err != 0)
        files.discardFrom(mark);
    return err;
}

// ---- provider index ----

bool sameIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    auto fold = [](char16_t c) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

// The index file of a provider; names that differ in case share it.
std::string indexFileOf(std::u16string_view provider) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : provider) {
        const char16_t u = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return std::string(kIndexPrefix) + sha1Thumbprint(bytes).substr(0, 16);
}

std::optional<std::string> indexFileOf(const CertProperties& properties) {
    if (!properties.keyProvInfo)
        return std::nullopt;
    return indexFileOf(properties.keyProvInfo->providerName);
}

// The names of the store's entries, from the folder alone.
std::vector<std::string> entryNames(int dirFd) {
    std::vector<std::string> thumbs;
    DIR* d = ::fdopendir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d)
        return thumbs;
    while (dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n.size() == 44 && n.substr(40) == ".cer" && isThumbprint(n.substr(0, 40)))
            thumbs.emplace_back(n.substr(0, 40));
    }
    ::closedir(d);
    return thumbs;
}

// The number of entries the index was kept for; none without a usable marker.
std::optional<std::size_t> indexedCount(int dirFd) {
    std::string text;
    if (!readStoreFile(dirFd, std::string(kIndexMarker), text) || text.rfind("1 ", 0) != 0)
        return std::nullopt;
    std::size_t n = 0;
    std::size_t i = 2;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n = n * 10 + static_cast<std::size_t>(text[i] - '0');
    if (i == 2 || i >= text.size() || text[i] != '\n')
        return std::nullopt;
    return n;
}

std::string markerText(std::size_t count) {
    return "1 " + std::to_string(count) + "\n";
}

std::set<std::string> readIndexFile(int dirFd, const std::string& name) {
    std::set<std::string> thumbs;
    std::string text;
    if (!readStoreFile(dirFd, name, text, kMaxIndexFileBytes))
        return thumbs;
    for (std::size_t at = 0; at + 40 <= text.size(); at += 41)
        if (const std::string_view t = std::string_view(text).substr(at, 40); isThumbprint(t))
            thumbs.emplace(t);
    return thumbs;
}

std::string indexText(const std::set<std::string>& thumbs) {
    std::string out;
    out.reserve(thumbs.size() * 41);
    for (const auto& t : thumbs)
        out += t + "\n";
    return out;
}

} // namespace

// Thumbprints added to or dropped from provider files, and the change in the number of entries.
struct IndexChange {
    std::map<std::string, std::set<std::string>> added, dropped;
    long long entries = 0;
    bool empty() const { return added.empty() && dropped.empty() && entries == 0; }
};

namespace {

// Stages the index files that change. Without a marker there is no index to keep: the next lookup
// builds it. 0, else the errno.
int stageIndex(AtomicFileGroup& files, int dirFd, const IndexChange& change) {
    const std::optional<std::size_t> count = indexedCount(dirFd);
    if (!count || change.empty())
        return 0;
    std::set<std::string> names;
    for (const auto& [name, _] : change.added)
        names.insert(name);
    for (const auto& [name, _] : change.dropped)
        names.insert(name);
    for (const auto& name : names) {
        std::set<std::string> thumbs = readIndexFile(dirFd, name);
        if (auto a = change.added.find(name); a != change.added.end())
            thumbs.insert(a->second.begin(), a->second.end());
        if (auto d = change.dropped.find(name); d != change.dropped.end())
            for (const auto& t : d->second)
                thumbs.erase(t);
        if (const int err = files.add(dirFd, name, indexText(thumbs), 0600); err != 0)
            return err;
    }
    const long long next = std::max(0LL, static_cast<long long>(*count) + change.entries);
    return files.add(dirFd, std::string(kIndexMarker), markerText(static_cast<std::size_t>(next)), 0600);
}

// An entry that changes provider stays listed under the old one too: the reader checks each entry, and
// dropping it first could lose it from both after a crash.
void noteAdd(IndexChange& change, const std::string& thumb, const AddPlan& plan, bool existed) {
    if (auto name = indexFileOf(plan.entry.properties))
        change.added[*name].insert(thumb);
    if (!existed)
        ++change.entries;
}

} // namespace

std::string formatCertProperties(const CertProperties& p) {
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
CertProperties parseCertProperties(std::string_view text) {
    CertProperties p;
    KeyProvInfo k;
    bool anyProv = false;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, eq);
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

std::string sha1Thumbprint(std::span<const std::uint8_t> der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr) != 1)
        return {};
    return toHex(std::span<const std::uint8_t>(md, len));
}

CertStore::CertStore(const CertStore& other)
    : dir_(other.isOpen() ? ::fcntl(other.dir_.get(), F_DUPFD_CLOEXEC, 0) : -1), folder_(other.folder_),
      error_(other.error_) {}

CertStore& CertStore::operator=(const CertStore& other) {
    if (this != &other) {
        dir_.reset(other.isOpen() ? ::fcntl(other.dir_.get(), F_DUPFD_CLOEXEC, 0) : -1);
        folder_ = other.folder_;
        error_ = other.error_;
    }
    return *this;
}

bool CertStore::isOpen() const {
    return dir_.get() >= 0;
}

StoreResult CertStore::failed(StoreResult result, std::string why) {
    error_ = std::move(why);
    return result;
}

bool CertStore::open(std::string_view name) {
    dir_.reset(-1);
    folder_.clear();
    error_.clear();
    const std::string canonical = upper(name);
    if (std::find(std::begin(kNames), std::end(kNames), canonical) == std::end(kNames)) {
        error_ = "no certificate store is named \"" + std::string(name) + "\"";
        return false;
    }
    // The data folder's parent is the user's choice (XDG_DATA_HOME) and may be a link; from there on
    // every folder is ours.
    const fs::path data = userDataDir();
    fs::path where = data.parent_path();
    if (!ensureDir(where, 0700)) {
        error_ = where.string() + ": the folder cannot be created";
        return false;
    }
    UniqueFd at(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) {
        error_ = where.string() + ": " + std::strerror(errno);
        return false;
    }
    for (const std::string& component : {data.filename().string(), std::string("certstores"), canonical}) {
        where /= component;
        if (::mkdirat(at.get(), component.c_str(), 0700) != 0 && errno != EEXIST) {
            error_ = where.string() + ": the folder cannot be created: " + std::strerror(errno);
            return false;
        }
        UniqueFd next(::openat(at.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
            error_ = where.string() + " is not a folder (links are refused): " + std::strerror(errno);
            return false;
        }
        // Another user who can write here could swap the folders below for links to anywhere.
        if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
            error_ = where.string() + " is refused: it must belong to you and no one else may write to it";
            return false;
        }
        at = std::move(next);
    }
    dir_ = std::move(at);
    folder_ = where;
    return true;
}

std::optional<StoredCert> CertStore::load(const std::string& thumbprint) const {
    StoredCert c;
    std::string der;
    if (!readStoreFile(dir_.get(), thumbprint + ".cer", der))
        return std::nullopt;
    c.der.assign(der.begin(), der.end());
    // A file whose bytes do not match its name is not an entry of ours.
    c.thumbprint = sha1Thumbprint(c.der);
    if (c.thumbprint != thumbprint)
        return std::nullopt;
    std::string props;
    if (readStoreFile(dir_.get(), thumbprint + ".props", props))
        c.properties = parseCertProperties(props);
    return c;
}

void CertStore::removeStaleTemporariesLocked() {
    // Every writer of the store holds its lock, which the caller holds: any temporary is stale.
    removeStaleTemporariesAt(dir_.get(), isEntryFile, std::chrono::seconds(0));
}

std::size_t CertStore::removeStaleTemporaries() {
    if (!isOpen())
        return 0;
    StoreLock lock(dir_.get());
    if (!lock.held())
        return 0;
    return removeStaleTemporariesAt(dir_.get(), isEntryFile, std::chrono::seconds(0));
}

std::size_t removeStaleCertStoreTemporaries() {
    std::size_t removed = 0;
    for (const std::string_view name : kNames) {
        struct stat st {};
        if (::lstat(certStoreDir(name).c_str(), &st) != 0)
            continue; // never made: nothing to remove, and no folder to make now
        CertStore store;
        if (store.open(name))
            removed += store.removeStaleTemporaries();
    }
    return removed;
}

StoreResult CertStore::add(std::span<const std::uint8_t> der, const CertProperties& properties,
                           AddDisposition disposition, StoredCert* stored) {
    if (!isOpen())
        return StoreResult::NotOpen;
    if (der.empty() || !isOneCertificate(der))
        return StoreResult::BadCertificate;
    StoreLock lock(dir_.get());
    if (!lock.held())
        return failed(StoreResult::IoError, folder_.string() + "/.lock: " + std::strerror(errno));
    removeStaleTemporariesLocked();
    const std::string thumb = sha1Thumbprint(der);
    const std::optional<StoredCert> existing = load(thumb);
    const AddPlan plan = planAdd(thumb, der, properties, disposition, existing);
    AtomicFileGroup files;
    IndexChange change;
    noteAdd(change, thumb, plan, existing.has_value());
    // The index first: after a crash it may name an entry that is not there, never miss one.
    if (const int err = stageIndex(files, dir_.get(), change); err != 0)
        return failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
    if (const int err = stage(files, dir_.get(), thumb, plan); err != 0)
        return failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
    if (const int err = files.commit(); err != 0)
        return failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
    if (stored)
        *stored = plan.entry;
    return plan.result;
}

std::vector<StoreResult> CertStore::addAll(std::span<const AddRequest> requests) {
    std::vector<StoreResult> results(requests.size(), StoreResult::NotOpen);
    if (!isOpen())
        return results;
    StoreLock lock(dir_.get());
    if (!lock.held()) {
        failed(StoreResult::IoError, folder_.string() + "/.lock: " + std::strerror(errno));
        std::fill(results.begin(), results.end(), StoreResult::IoError);
        return results;
    }
    removeStaleTemporariesLocked();
    // Entries as the requests before leave them: a later request sees them before they are on disk.
    std::map<std::string, StoredCert> staged;
    std::vector<std::pair<std::size_t, AddPlan>> plans;
    IndexChange change;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const AddRequest& r = requests[i];
        if (r.der.empty() || !isOneCertificate(r.der)) {
            results[i] = StoreResult::BadCertificate;
            continue;
        }
        const std::string thumb = sha1Thumbprint(r.der);
        const auto seen = staged.find(thumb);
        const std::optional<StoredCert> existing =
            seen != staged.end() ? std::optional(seen->second) : load(thumb);
        AddPlan plan = planAdd(thumb, r.der, r.properties, r.disposition, existing);
        results[i] = plan.result;
        if (!plan.writeProperties && !plan.writeCertificate)
            continue;
        noteAdd(change, thumb, plan, existing.has_value());
        staged[thumb] = plan.entry;
        plans.emplace_back(i, std::move(plan));
    }
    AtomicFileGroup files;
    // The index first: after a crash it may name an entry that is not there, never miss one.
    if (const int err = stageIndex(files, dir_.get(), change); err != 0) {
        failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
        for (const auto& [i, _] : plans)
            results[i] = StoreResult::IoError;
        return results;
    }
    std::vector<std::size_t> writers;
    for (const auto& [i, plan] : plans) {
        if (const int err = stage(files, dir_.get(), plan.entry.thumbprint, plan); err != 0) {
            // The index then counts an entry too many, which makes the next lookup rebuild it.
            results[i] = failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
            continue;
        }
        writers.push_back(i);
    }
    if (const int err = files.commit(); err != 0) {
        failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
        for (const std::size_t i : writers)
            results[i] = StoreResult::IoError;
    }
    return results;
}

std::vector<StoredCert> CertStore::enumerate() const {
    std::vector<StoredCert> out;
    if (!isOpen())
        return out;
    // A descriptor of its own: reading moves its position, not the store's.
    DIR* d = ::fdopendir(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    StoreLock lock(dir_.get());
    if (!lock.held())
        return failed(StoreResult::IoError, folder_.string() + "/.lock: " + std::strerror(errno));
    removeStaleTemporariesLocked();
    IndexChange change;
    const StoreResult result = removeLocked(t, change);
    if (result == StoreResult::Ok)
        commitIndexLocked(change);
    return result;
}

StoreResult CertStore::removeLocked(const std::string& t, IndexChange& change) {
    std::string props;
    const bool hasProps = readStoreFile(dir_.get(), t + ".props", props);
    // The certificate file first: without it the entry is gone, a left-over .props is ignored.
    if (::unlinkat(dir_.get(), (t + ".cer").c_str(), 0) != 0)
        return errno == ENOENT ? StoreResult::NotFound
                               : failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(errno));
    ::unlinkat(dir_.get(), (t + ".props").c_str(), 0);
    if (hasProps)
        if (auto name = indexFileOf(parseCertProperties(props)))
            change.dropped[*name].insert(t);
    --change.entries;
    return StoreResult::Ok;
}

void CertStore::commitIndexLocked(const IndexChange& change) {
    // After the entries are gone: a crash in between leaves the count wrong, and the next lookup rebuilds.
    AtomicFileGroup files;
    if (stageIndex(files, dir_.get(), change) != 0 || files.commit() != 0)
        ::unlinkat(dir_.get(), std::string(kIndexMarker).c_str(), 0);
}

std::vector<StoreResult> CertStore::removeAll(std::span<const std::string> thumbprints) {
    std::vector<StoreResult> results(thumbprints.size(), StoreResult::NotOpen);
    // Nothing to remove costs nothing: no lock, no look at the folder.
    if (!isOpen() || thumbprints.empty())
        return results;
    StoreLock lock(dir_.get());
    if (!lock.held()) {
        failed(StoreResult::IoError, folder_.string() + "/.lock: " + std::strerror(errno));
        std::fill(results.begin(), results.end(), StoreResult::IoError);
        return results;
    }
    removeStaleTemporariesLocked();
    IndexChange change;
    for (std::size_t i = 0; i < thumbprints.size(); ++i) {
        const std::string t = upper(thumbprints[i]);
        results[i] = isThumbprint(t) ? removeLocked(t, change) : StoreResult::NotFound;
    }
    commitIndexLocked(change);
    return results;
}

void CertStore::rebuildIndexLocked() {
    std::map<std::string, std::set<std::string>> byProvider;
    const std::vector<std::string> names = entryNames(dir_.get());
    for (const auto& t : names) {
        std::string props;
        if (readStoreFile(dir_.get(), t + ".props", props))
            if (auto name = indexFileOf(parseCertProperties(props)))
                byProvider[*name].insert(t);
    }
    // Provider files of the old index that no provider names now.
    std::vector<std::string> old;
    if (DIR* d = ::fdopendir(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        while (dirent* e = ::readdir(d))
            if (const std::string_view n = e->d_name; n != kIndexMarker && isIndexFile(n))
                old.emplace_back(n);
        ::closedir(d);
    }
    ::unlinkat(dir_.get(), std::string(kIndexMarker).c_str(), 0);
    for (const auto& n : old)
        if (!byProvider.count(n))
            ::unlinkat(dir_.get(), n.c_str(), 0);
    AtomicFileGroup files;
    for (const auto& [name, thumbs] : byProvider)
        if (files.add(dir_.get(), name, indexText(thumbs), 0600) != 0)
            return;
    // The marker last: without it the index is not used.
    if (files.add(dir_.get(), std::string(kIndexMarker), markerText(names.size()), 0600) != 0)
        return;
    files.commit();
}

std::vector<StoredCert> CertStore::entriesNamingProvider(std::u16string_view provider) {
    std::vector<StoredCert> out;
    if (!isOpen())
        return out;
    StoreLock lock(dir_.get());
    if (!lock.held())
        return out;
    // A writer that does not keep the index changes the number of entries: the index is then rebuilt.
    const std::optional<std::size_t> count = indexedCount(dir_.get());
    if (!count || *count != entryNames(dir_.get()).size())
        rebuildIndexLocked();
    for (const auto& t : readIndexFile(dir_.get(), indexFileOf(provider)))
        if (auto c = load(t); c && c->properties.keyProvInfo &&
                              sameIgnoringAsciiCase(c->properties.keyProvInfo->providerName, provider))
            out.push_back(std::move(*c));
    return out;
}

StoreResult CertStore::setProperties(std::string_view thumbprint, const CertProperties& properties) {
    const std::string t = upper(thumbprint);
    if (!isOpen())
        return StoreResult::NotOpen;
    StoreLock lock(dir_.get());
    if (!lock.held())
        return failed(StoreResult::IoError, folder_.string() + "/.lock: " + std::strerror(errno));
    removeStaleTemporariesLocked();
    if (!isThumbprint(t) || !load(t))
        return StoreResult::NotFound;
    IndexChange change;
    if (auto name = indexFileOf(properties))
        change.added[*name].insert(t);
    AtomicFileGroup files;
    int err = stageIndex(files, dir_.get(), change);
    if (err == 0)
        err = files.add(dir_.get(), t + ".props", formatCertProperties(properties), 0600);
    if (err == 0)
        err = files.commit();
    if (err != 0)
        return failed(StoreResult::IoError, folder_.string() + ": " + std::strerror(err));
    return StoreResult::Ok;
}

} // namespace cv5::platform
