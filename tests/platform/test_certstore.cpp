#include "cert_factory.h"
#include "platform/certstore.h"
#include "platform/paths.h"
#include "temp_env.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

using namespace cv5::platform;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A self-signed certificate with the given common name.
Bytes makeCertificate(const std::string& cn) {
    cv5test::CertSpec spec;
    spec.subject = {{"CN", cn}};
    return cv5test::makeCert(spec);
}

std::string opensslThumbprint(const Bytes& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                  &X509_free);
    unsigned char md[20];
    unsigned int len = 0;
    X509_digest(x.get(), EVP_sha1(), md, &len);
    static const char hex[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned i = 0; i < len; ++i)
        s += {hex[md[i] >> 4], hex[md[i] & 15]};
    return s;
}

Bytes wideWithTerminator(std::u16string_view s) {
    Bytes b;
    for (char16_t u : s)
        b.insert(b.end(), {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)});
    b.insert(b.end(), {0, 0});
    return b;
}

KeyProvInfo tokenProvider(std::u16string container, std::uint32_t keySpec) {
    return KeyProvInfo{u"\\\\.\\Corvalin Reader 0\\" + container, u"Corvalin CV5 CSP v1.0", 1, 1, keySpec};
}

class CertStoreTest : public ::testing::Test {
protected:
    cv5::test::TempEnv env;
    CertStore my;
    void SetUp() override { ASSERT_TRUE(my.open("MY")); }
};

} // namespace

TEST_F(CertStoreTest, EntriesAreKeyedByThumbprintWithTheirProperties) {
    const Bytes der = makeCertificate("Alice \xC3\x89lise");
    CertProperties props{wideWithTerminator(u"Alice's key \x20AC"),
                         tokenProvider(u"0DA2708E-5114-41B5-80D8-719B76E078FB", kAtKeyExchange)};
    StoredCert stored;
    ASSERT_EQ(my.add(der, props, AddDisposition::ReplaceExisting, &stored), StoreResult::Ok);
    const std::string thumb = opensslThumbprint(der);
    EXPECT_EQ(stored.thumbprint, thumb);
    EXPECT_EQ(sha1Thumbprint(der), thumb);
    EXPECT_TRUE(fs::exists(certStoreDir("MY") / (thumb + ".cer")));
    EXPECT_TRUE(fs::exists(certStoreDir("MY") / (thumb + ".props")));

    // Another handle (as another program would open it) sees the same entry.
    CertStore again;
    ASSERT_TRUE(again.open("my"));
    auto all = again.enumerate();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].der, der);
    EXPECT_EQ(all[0].properties, props);
    std::string lower = thumb;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto found = again.find(lower); // thumbprints are hex: any case finds the entry
    ASSERT_TRUE(found);
    EXPECT_EQ(found->properties.keyProvInfo->containerName,
              u"\\\\.\\Corvalin Reader 0\\0DA2708E-5114-41B5-80D8-719B76E078FB");
    EXPECT_TRUE(again.findByDer(der));
    EXPECT_FALSE(again.findByDer(makeCertificate("other")));

    EXPECT_EQ(again.remove(thumb), StoreResult::Ok);
    EXPECT_TRUE(my.enumerate().empty());
    EXPECT_EQ(my.remove(thumb), StoreResult::NotFound);
}

TEST_F(CertStoreTest, AddDispositions) {
    const Bytes der = makeCertificate("Bob");
    const CertProperties first{wideWithTerminator(u"first"), std::nullopt};
    const CertProperties second{wideWithTerminator(u"second"), tokenProvider(u"c", kAtSignature)};
    ASSERT_EQ(my.add(der, first, AddDisposition::AddNew), StoreResult::Ok);

    StoredCert out;
    EXPECT_EQ(my.add(der, second, AddDisposition::AddNew, &out), StoreResult::Exists);
    EXPECT_EQ(out.properties, first);
    EXPECT_EQ(my.findByDer(der)->properties, first);

    // Use-existing keeps what is there and fills in only what is missing.
    EXPECT_EQ(my.add(der, second, AddDisposition::UseExisting, &out), StoreResult::Ok);
    EXPECT_EQ(out.properties.friendlyName, first.friendlyName);
    EXPECT_EQ(out.properties.keyProvInfo, second.keyProvInfo);
    EXPECT_EQ(my.findByDer(der)->properties, out.properties);

    // Replace-existing drops the old properties entirely.
    const CertProperties bare{};
    EXPECT_EQ(my.add(der, bare, AddDisposition::ReplaceExisting), StoreResult::Ok);
    EXPECT_EQ(my.findByDer(der)->properties, bare);
    EXPECT_EQ(my.enumerate().size(), 1u);

    EXPECT_EQ(my.setProperties(sha1Thumbprint(der), second), StoreResult::Ok);
    EXPECT_EQ(my.findByDer(der)->properties, second);
    EXPECT_EQ(my.setProperties(std::string(40, 'A'), second), StoreResult::NotFound);
}

TEST_F(CertStoreTest, RefusesWhatIsNotOneCertificate) {
    Bytes der = makeCertificate("Carol");
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes truncated(der.begin(), der.end() - 1);
    for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, trailing, truncated})
        EXPECT_EQ(my.add(bad, {}, AddDisposition::ReplaceExisting), StoreResult::BadCertificate);
    EXPECT_TRUE(my.enumerate().empty());
}

TEST_F(CertStoreTest, StoreNamesAndFolders) {
    for (const char* name : {"MY", "root", "Ca", "ADDRESSBOOK"}) {
        CertStore s;
        EXPECT_TRUE(s.open(name)) << name;
        struct stat st {};
        ASSERT_EQ(::stat(s.folder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    }
    for (const char* name : {"", "OTHER", "../MY", "MY/.."}) {
        CertStore s;
        EXPECT_FALSE(s.open(name)) << name;
        EXPECT_EQ(s.add(makeCertificate("x"), {}, AddDisposition::AddNew), StoreResult::NotOpen);
    }
    // Stores are separate.
    CertStore root;
    ASSERT_TRUE(root.open("ROOT"));
    ASSERT_EQ(root.add(makeCertificate("root"), {}, AddDisposition::UseExisting), StoreResult::Ok);
    EXPECT_TRUE(my.enumerate().empty());
}

TEST_F(CertStoreTest, FilesThatDoNotMatchTheirNameAreIgnored) {
    const Bytes a = makeCertificate("a");
    const Bytes b = makeCertificate("b");
    ASSERT_EQ(my.add(a, {}, AddDisposition::AddNew), StoreResult::Ok);
    // A certificate file renamed by hand (or a half-restored backup) is not taken for another entry.
    // The wrong name differs from a's own in its last digit (never equal to it, or a's file would be
    // replaced).
    const std::string thumb = sha1Thumbprint(a);
    const std::string wrongName = thumb.substr(0, 39) + (thumb.back() == '0' ? "1" : "0") + ".cer";
    std::ofstream(my.folder() / wrongName, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    std::ofstream(my.folder() / "notes.txt") << "x";
    auto all = my.enumerate();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].der, a);
}

namespace {

// Each entry of a store as (thumbprint, properties), for comparing two stores.
std::vector<std::pair<std::string, CertProperties>> contents(const CertStore& store) {
    std::vector<std::pair<std::string, CertProperties>> out;
    for (const auto& c : store.enumerate())
        out.emplace_back(c.thumbprint, c.properties);
    return out;
}

std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n != ".lock" && e.path().extension() != ".cer" && e.path().extension() != ".props")
            names.push_back(n);
    }
    return names;
}

} // namespace

// A batch must leave the store exactly as the same adds one by one would, and answer each as add does:
// later requests see the earlier ones of the batch before anything is on disk.
TEST_F(CertStoreTest, AddAllMatchesTheSameAddsOneByOne) {
    const Bytes kept = makeCertificate("Kept");
    const Bytes fresh = makeCertificate("Fresh");
    const Bytes twice = makeCertificate("Twice");
    const Bytes broken(kept.begin(), kept.end() - 1);
    const CertProperties named{wideWithTerminator(u"named"), std::nullopt};
    const CertProperties keyed{std::nullopt, tokenProvider(u"k", kAtKeyExchange)};
    const CertProperties other{wideWithTerminator(u"other"), tokenProvider(u"o", kAtSignature)};
    const std::vector<AddRequest> requests = {
        {kept, keyed, AddDisposition::UseExisting},      // fills in what the entry lacks
        {kept, other, AddDisposition::AddNew},           // exists
        {fresh, named, AddDisposition::AddNew},          // new
        {twice, named, AddDisposition::AddNew},          // new ...
        {twice, other, AddDisposition::AddNew},          // ... and then seen by the next request
        {twice, keyed, AddDisposition::ReplaceExisting}, // replaced within the batch
        {fresh, keyed, AddDisposition::UseExisting},     // merged with the batch's own entry
        {broken, named, AddDisposition::AddNew},         // refused, the others still written
    };

    CertStore single;
    ASSERT_TRUE(single.open("ADDRESSBOOK"));
    ASSERT_EQ(single.add(kept, named, AddDisposition::AddNew), StoreResult::Ok);
    ASSERT_EQ(my.add(kept, named, AddDisposition::AddNew), StoreResult::Ok);
    std::vector<StoreResult> expected;
    for (const auto& r : requests)
        expected.push_back(single.add(r.der, r.properties, r.disposition));

    EXPECT_EQ(my.addAll(requests), expected);
    EXPECT_EQ(contents(my), contents(single));
    EXPECT_EQ(expected[1], StoreResult::Exists);
    EXPECT_EQ(expected[4], StoreResult::Exists);
    EXPECT_EQ(expected[7], StoreResult::BadCertificate);
    EXPECT_TRUE(leftovers(my.folder()).empty());

    CertStore closed;
    EXPECT_EQ(closed.addAll(requests), std::vector<StoreResult>(requests.size(), StoreResult::NotOpen));
    EXPECT_TRUE(my.addAll({}).empty());
}
