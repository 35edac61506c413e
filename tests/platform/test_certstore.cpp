#include "cert_factory.h"
#include "platform/certstore.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "temp_env.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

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

// The files of a store folder other than its entries, its lock and its index.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n != ".lock" && n != ".index" && n.rfind(".idx-", 0) != 0 && e.path().extension() != ".cer" &&
            e.path().extension() != ".props")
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

// What another program or user may leave under an entry's name: none of it may block the reader, run
// it out of memory or be taken for an entry; the entries beside it stay readable.
TEST_F(CertStoreTest, HostileEntryFilesAreSkippedWithoutWaiting) {
    const Bytes good = makeCertificate("good");
    ASSERT_EQ(my.add(good, {wideWithTerminator(u"kept"), std::nullopt}, AddDisposition::AddNew),
              StoreResult::Ok);
    const fs::path elsewhere = env.root() / "elsewhere";
    struct Case {
        const char* what;
        // Plants at p what would be a valid file there if it held these bytes.
        std::function<void(const fs::path& p, const std::string& bytes)> plant;
    } cases[] = {
        {"a FIFO", [](const fs::path& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to an endless device",
         [](const fs::path& p, const std::string&) { fs::create_symlink("/dev/zero", p); }},
        {"a link to a valid file elsewhere",
         [&](const fs::path& p, const std::string& bytes) {
             std::ofstream(elsewhere, std::ios::binary) << bytes;
             fs::create_symlink(elsewhere, p);
         }},
        {"a folder", [](const fs::path& p, const std::string&) { fs::create_directory(p); }},
        {"a file over the size limit",
         [](const fs::path& p, const std::string& bytes) {
             std::ofstream(p, std::ios::binary) << bytes;
             fs::resize_file(p, kMaxStoreFileBytes + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes other = makeCertificate(c.what);
        const std::string thumb = sha1Thumbprint(other);
        c.plant(my.folder() / (thumb + ".cer"), std::string(other.begin(), other.end()));
        auto all = my.enumerate();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].der, good);
        EXPECT_FALSE(my.find(thumb));
        fs::remove(my.folder() / (thumb + ".cer"));
        fs::remove(elsewhere);

        // The same under the good entry's .props: the entry stays, without those properties.
        const fs::path props = my.folder() / (sha1Thumbprint(good) + ".props");
        fs::remove(props);
        c.plant(props, formatCertProperties({wideWithTerminator(u"planted"), std::nullopt}));
        auto found = my.find(sha1Thumbprint(good));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->properties, CertProperties{});
        fs::remove(props);
        fs::remove(elsewhere);
    }
}

namespace {

// A store folder made by another hand than the store's own: each must make open fail with a text
// that names the folder, and leave the planted folder's contents alone.
struct PlantedFolder {
    const char* what;
    const char* level; // "corvalin-cv5", "certstores" or "MY"
    std::function<void(const fs::path& folder, const fs::path& elsewhere)> plant;
    bool needsRoot = false;
};

} // namespace

namespace {

bool contains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

bool equalsIgnoringCase(std::u16string_view a, std::u16string_view b) {
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return fold(x) == fold(y); });
}

} // namespace

// The entries of the providers a lookup picks come from the index: entries of others are not read, the
// index follows every write of the store, and a writer that bypasses it makes the next lookup rebuild it.
TEST_F(CertStoreTest, EntriesOfPickedProvidersComeFromTheIndex) {
    const std::u16string ours = u"Corvalin CV5 CSP v1.0";
    auto thumbsOf = [&](const std::function<bool(std::u16string_view)>& pick) {
        std::vector<std::string> out;
        for (const auto& c : my.entriesOfProviders(pick))
            out.push_back(c.thumbprint);
        std::sort(out.begin(), out.end());
        return out;
    };
    auto containingOurs = [&](std::u16string_view p) { return contains(p, ours); };
    auto ourIgnoringCase = [&](std::u16string_view p) { return equalsIgnoringCase(p, ours); };
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    auto withProvider = [](std::u16string provider) {
        return CertProperties{std::nullopt,
                              KeyProvInfo{u"\\\\.\\R\\C", std::move(provider), 1, 1, kAtSignature}};
    };
    const std::u16string other = u"Other CSP";
    const CertProperties exact = withProvider(ours), wider = withProvider(u"xx " + ours + u" yy"),
                         shouted = withProvider(u"CORVALIN cv5 csp V1.0"), theirs = withProvider(other);
    const Bytes a = makeCertificate("ours a"), b = makeCertificate("wider"), u = makeCertificate("shouted"),
                f = makeCertificate("foreign"), plain = makeCertificate("no provider");
    ASSERT_EQ(my.add(a, exact, AddDisposition::AddNew), StoreResult::Ok);
    const std::vector<AddRequest> adds = {{b, wider, AddDisposition::AddNew},
                                          {u, shouted, AddDisposition::AddNew},
                                          {f, theirs, AddDisposition::AddNew},
                                          {plain, {}, AddDisposition::AddNew}};
    ASSERT_EQ(my.addAll(adds), std::vector<StoreResult>(4, StoreResult::Ok));
    const std::string ta = sha1Thumbprint(a), tb = sha1Thumbprint(b), tu = sha1Thumbprint(u),
                      tf = sha1Thumbprint(f), tp = sha1Thumbprint(plain);
    // Built by the first lookup, kept by the writes after it.
    EXPECT_EQ(thumbsOf(containingOurs), sorted({ta, tb}));
    ASSERT_EQ(my.setProperties(tp, {}), StoreResult::Ok);
    EXPECT_EQ(thumbsOf(containingOurs), sorted({ta, tb})) << "a substring, case counted";
    EXPECT_EQ(thumbsOf(ourIgnoringCase), sorted({ta, tu})) << "equal, case ignored";
    EXPECT_EQ(thumbsOf([&](std::u16string_view p) { return p == other; }), std::vector<std::string>{tf});
    EXPECT_TRUE(thumbsOf([](std::u16string_view) { return false; }).empty());

    // Behind the store's back the foreign entry now names our provider: it is not read (its file
    // rewritten in place leaves the folder's names as they were).
    const fs::path dir = certStoreDir("MY");
    std::ofstream(dir / (tf + ".props"), std::ios::in | std::ios::out | std::ios::trunc)
        << formatCertProperties(exact);
    EXPECT_EQ(thumbsOf(containingOurs), sorted({ta, tb}));

    // A provider that changes and entries removed by the store are followed.
    ASSERT_EQ(my.setProperties(ta, theirs), StoreResult::Ok);
    // ta is listed under both: read, it names the other provider now and is left out of ours.
    EXPECT_EQ(thumbsOf(containingOurs), std::vector<std::string>{tb});
    EXPECT_EQ(thumbsOf([&](std::u16string_view p) { return p == other; }), std::vector<std::string>{ta});
    const std::vector<std::string> doomed = {tb, std::string(40, '0')};
    EXPECT_EQ(my.removeAll(doomed), (std::vector<StoreResult>{StoreResult::Ok, StoreResult::NotFound}));
    EXPECT_TRUE(thumbsOf(containingOurs).empty());

    // Writers that do not keep the index: a hand that adds an entry, a FIFO put in place of a file,
    // a file of the index cut short. Each makes the next lookup rebuild it from every entry, the foreign
    // entry's new properties included, and skip what cannot be read.
    struct Bypass {
        const char* what;
        std::function<void()> write;
    };
    const Bytes byHand = makeCertificate("written by hand");
    const std::string th = sha1Thumbprint(byHand);
    const Bypass bypasses[] = {
        {"an entry written by hand",
         [&] {
             std::ofstream(dir / (th + ".cer"), std::ios::binary)
                 .write(reinterpret_cast<const char*>(byHand.data()),
                        static_cast<std::streamsize>(byHand.size()));
             std::ofstream(dir / (th + ".props")) << formatCertProperties(exact);
         }},
        {"a FIFO for a property file",
         [&] {
             fs::remove(dir / (tp + ".props"));
             ASSERT_EQ(::mkfifo((dir / (tp + ".props")).c_str(), 0600), 0);
         }},
        {"the index gone",
         [&] {
             for (const auto& e : fs::directory_iterator(dir))
                 if (e.path().filename().string().rfind(".i", 0) == 0)
                     fs::remove(e.path());
         }},
    };
    for (const auto& bypass : bypasses) {
        SCOPED_TRACE(bypass.what);
        bypass.write();
        EXPECT_EQ(thumbsOf(containingOurs), sorted({tf, th}));
        EXPECT_EQ(thumbsOf(ourIgnoringCase), sorted({tf, th, tu}));
        EXPECT_TRUE(fs::exists(dir / ".index"));
    }
    EXPECT_EQ(fs::status(dir / (tp + ".props")).type(), fs::file_type::fifo) << "left as it was";
}

// A file of the index that a crash cut short, or that is not what the marker says, is not trusted
// even while the folder's time holds: the lookup rebuilds the index.
TEST_F(CertStoreTest, DamagedIndexFilesAreRebuilt) {
    const CertProperties ours{std::nullopt, tokenProvider(u"A", kAtKeyExchange)};
    const Bytes a = makeCertificate("a"), b = makeCertificate("b");
    ASSERT_EQ(my.add(a, ours, AddDisposition::AddNew), StoreResult::Ok);
    auto lookup = [&] {
        std::vector<std::string> out;
        for (const auto& c : my.entriesOfProviders([](std::u16string_view) { return true; }))
            out.push_back(c.thumbprint);
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_EQ(lookup().size(), 1u);
    ASSERT_EQ(my.add(b, ours, AddDisposition::AddNew), StoreResult::Ok);
    fs::path indexFile;
    for (const auto& e : fs::directory_iterator(my.folder()))
        if (e.path().filename().string().rfind(".idx-", 0) == 0)
            indexFile = e.path();
    ASSERT_FALSE(indexFile.empty());
    std::string text;
    {
        std::ifstream in(indexFile, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Without its first thumbprint, "end 2" made "end 1": only the checksum tells.
    std::string lessOne = text;
    lessOne.erase(lessOne.find('\n') + 1, 41);
    lessOne.replace(lessOne.rfind("end 2"), 5, "end 1");
    const std::string damaged[] = {
        "",                                                 // cut to nothing
        text.substr(0, text.size() - 1),                    // its last line break lost
        text.substr(0, text.find('\n') + 1),                // only the heading: no entries, no end
        "provider 00\n" + text.substr(text.find('\n') + 1), // another provider's
        lessOne,                                            // one entry fewer, its count mended
    };
    const std::vector<std::string> both = [&] {
        std::vector<std::string> v{sha1Thumbprint(a), sha1Thumbprint(b)};
        std::sort(v.begin(), v.end());
        return v;
    }();
    for (const auto& d : damaged) {
        SCOPED_TRACE(d);
        struct stat before {};
        ASSERT_EQ(::stat(my.folder().c_str(), &before), 0);
        // Rewritten in place: the folder's time stays as the store left it.
        std::ofstream(indexFile, std::ios::in | std::ios::out | std::ios::trunc) << d;
        struct stat after {};
        ASSERT_EQ(::stat(my.folder().c_str(), &after), 0);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(lookup(), both);
    }
}

TEST(CertStoreFolders, RefusesFoldersOnTheWayThatAreNotTheUsersOwn) {
    const PlantedFolder cases[] = {
        {"a link to another folder", "MY",
         [](const fs::path& f, const fs::path& elsewhere) { fs::create_symlink(elsewhere, f); }},
        {"a link above the store", "certstores",
         [](const fs::path& f, const fs::path& elsewhere) { fs::create_symlink(elsewhere, f); }},
        {"a folder others may write to", "certstores",
         [](const fs::path& f, const fs::path&) {
             fs::create_directory(f);
             ::chmod(f.c_str(), 0777);
         }},
        {"a folder its group may write to", "MY",
         [](const fs::path& f, const fs::path&) {
             fs::create_directory(f);
             ::chmod(f.c_str(), 0770);
         }},
        {"another user's folder", "corvalin-cv5",
         [](const fs::path& f, const fs::path&) {
             fs::create_directory(f);
             ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        cv5::test::TempEnv env;
        const fs::path elsewhere = env.root() / "elsewhere";
        fs::create_directories(elsewhere);
        fs::path folder = userDataDir();
        if (std::string_view(c.level) != "corvalin-cv5") {
            fs::create_directories(folder);
            folder /= "certstores";
            if (std::string_view(c.level) == "MY") {
                fs::create_directory(folder);
                ::chmod(folder.c_str(), 0700);
                folder /= "MY";
            }
        }
        ::chmod(userDataDir().c_str(), 0700);
        c.plant(folder, elsewhere);
        CertStore store;
        EXPECT_FALSE(store.open("MY"));
        EXPECT_FALSE(store.isOpen());
        EXPECT_NE(store.lastError().find(folder.string()), std::string::npos) << store.lastError();
        EXPECT_EQ(store.add(makeCertificate("x"), {}, AddDisposition::AddNew), StoreResult::NotOpen);
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// Once open, the store works on the folder it checked: a folder swapped for a link afterwards is
// never written through.
TEST_F(CertStoreTest, WritesGoToTheFolderCheckedNotToALinkPutInItsPlace) {
    const fs::path elsewhere = env.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(my.folder(), env.root() / "moved");
    fs::create_symlink(elsewhere, my.folder());
    const Bytes der = makeCertificate("swapped");
    ASSERT_EQ(my.add(der, {}, AddDisposition::AddNew), StoreResult::Ok);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::exists(env.root() / "moved" / (sha1Thumbprint(der) + ".cer")));
    // A new open walks the folders again and refuses the link.
    CertStore again;
    EXPECT_FALSE(again.open("MY"));
}

namespace {

// Temporaries as a writer killed before its rename leaves them.
const char* const kLeftovers[] = {".{T}.cer.Ab12Cd", ".{T}.props.zz99ZZ"};

std::string withThumb(std::string pattern, const std::string& thumb) {
    return pattern.replace(pattern.find("{T}"), 3, thumb);
}

} // namespace

TEST_F(CertStoreTest, StaleTemporariesGoOnTheNextWriteOrOnRequest) {
    const std::string thumb = sha1Thumbprint(makeCertificate("killed"));
    auto plant = [&] {
        for (const char* l : kLeftovers)
            std::ofstream(my.folder() / withThumb(l, thumb)) << "half";
    };
    // Not ours: other names, and a temporary that a live writer still holds.
    std::ofstream(my.folder() / "notes.txt") << "x";
    std::ofstream(my.folder() / ".notes.txt.Ab12Cd") << "x";
    std::ofstream(my.folder() / withThumb(".{T}.cer.Ab12C", thumb)) << "x";
    const fs::path held = my.folder() / withThumb(".{T}.cer.LiVe00", thumb);
    std::ofstream(held) << "x";
    cv5::platform::UniqueFd writer(::open(held.c_str(), O_RDONLY));
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

    plant();
    ASSERT_EQ(my.add(makeCertificate("next"), {}, AddDisposition::AddNew), StoreResult::Ok);
    for (const char* l : kLeftovers)
        EXPECT_FALSE(fs::exists(my.folder() / withThumb(l, thumb))) << l;
    plant();
    EXPECT_EQ(my.removeStaleTemporaries(), 2u);
    plant();
    EXPECT_EQ(removeStaleCertStoreTemporaries(), 2u);
    EXPECT_EQ(removeStaleCertStoreTemporaries(), 0u);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(leftovers(my.folder()).size(), 4u); // notes.txt, the two odd names, the held one
}

TEST(CertStoreProperties, TextReadsBackAsWritten) {
    const CertProperties cases[] = {
        {},
        {Bytes{}, std::nullopt},
        {wideWithTerminator(u"\x20AC name"), tokenProvider(u"c", kAtSignature)},
        {std::nullopt, KeyProvInfo{u"", u"", 0xFFFFFFFF, 0, 0}},
    };
    for (const auto& p : cases)
        EXPECT_EQ(parseCertProperties(formatCertProperties(p)), p);
    // Odd lines and unknown keys are passed over; the known ones still count.
    EXPECT_EQ(parseCertProperties("junk\nfuture=00\nprov_type=zz\nfriendly_name=4100\r\nfriendly_name=4200"),
              (CertProperties{Bytes{0x42, 0x00}, std::nullopt}));
}

namespace {

// A data folder on a file system of 64 KiB that the test can fill: a tmpfs where mounting is allowed,
// else nothing (full() says which).
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Fills the disk so that only `pages` pages stay free.
    void leave(int pages) {
        fs::remove(at_ / "filler");
        struct statvfs v {};
        ASSERT_EQ(::statvfs(at_.c_str(), &v), 0);
        const auto free = static_cast<std::uintmax_t>(v.f_bavail) * v.f_frsize;
        ASSERT_GE(free, static_cast<std::uintmax_t>(pages) * v.f_frsize);
        std::ofstream(at_ / "filler")
            << std::string(free - static_cast<std::uintmax_t>(pages) * v.f_frsize, 'f');
    }
    void empty() { fs::remove(at_ / "filler"); }

private:
    fs::path at_;
    bool mounted_ = false;
};

// Writes past `bytes` fail (EFBIG) while it lives: a full disk for a process that cannot mount one.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

private:
    rlimit old_{};
};

// The store's files other than its lock.
std::vector<std::string> entryFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename() != ".lock")
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// A write that runs out of space leaves no half entry (a .props without its .cer) and says why; the
// same write succeeds once there is room again.
TEST(CertStoreFullDisk, AnEntryIsWrittenWholeOrNotAtAll) {
    cv5::test::TempEnv env;
    SmallDisk disk(env.root() / "data");
    CertStore my;
    ASSERT_TRUE(my.open("MY"));
    const Bytes first = makeCertificate("first");
    const Bytes second = makeCertificate("second");
    const CertProperties props{wideWithTerminator(u"n"), std::nullopt};
    ASSERT_LT(formatCertProperties(props).size(), second.size());
    {
        // Room for the properties file, not for the certificate file after it.
        std::optional<FileSizeLimit> limit;
        if (disk.mounted())
            disk.leave(1);
        else
            limit.emplace(formatCertProperties(props).size() + 1);
        EXPECT_EQ(my.add(second, props, AddDisposition::ReplaceExisting), StoreResult::IoError);
        EXPECT_NE(my.lastError(), "");
        EXPECT_TRUE(entryFiles(my.folder()).empty());
    }
    if (disk.mounted()) {
        // A batch: the request that fits is written, the one that does not leaves nothing.
        disk.leave(3);
        const std::vector<AddRequest> requests = {{first, props, AddDisposition::ReplaceExisting},
                                                  {second, props, AddDisposition::ReplaceExisting}};
        EXPECT_EQ(my.addAll(requests), (std::vector<StoreResult>{StoreResult::Ok, StoreResult::IoError}));
        EXPECT_EQ(entryFiles(my.folder()), (std::vector<std::string>{sha1Thumbprint(first) + ".cer",
                                                                     sha1Thumbprint(first) + ".props"}));
        disk.empty();
    } else {
        std::cout << "no tmpfs could be mounted: the batch case is left out\n";
    }
    EXPECT_EQ(my.add(second, props, AddDisposition::ReplaceExisting), StoreResult::Ok);
    EXPECT_EQ(my.findByDer(second)->properties, props);
}
