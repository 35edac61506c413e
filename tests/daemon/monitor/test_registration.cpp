// The watcher against the virtual token: registration of a token's certificates in the user's stores,
// removal, two tokens, purge, object events, the event thread across processes and the PIN change.
#include <gtest/gtest.h>

#include <QObject>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

#include "daemon/monitor/cert_rules.h"
#include "daemon/monitor/event_worker.h"
#include "daemon/monitor/token_event.h"
#include "daemon/monitor/token_watcher.h"
#include "monitor_support.h"
#include "platform/cert/certcontext.h"
#include "platform/certstore.h"
#include "qt_wait.h"
#include "vtoken_fixture.h"

using namespace cv5::daemon;
using namespace std::chrono_literals;
using cv5::platform::CertStore;
using cv5::platform::StoredCert;
using cv5test::Bytes;

namespace {

// Exercises how the token watcher copies a virtual token's certificates into per-user certificate
// stores kept under a throwaway XDG_DATA_HOME, and how it takes them out again. Each test writes
// objects to the token first, then drives the watcher through load, handleInsertion,
// handleRemoval, handleObjectEvent or the static purge. It checks the stores through short-lived
// CertStore handles that read what is on disk. The event tests instead route each tokenEvent
// signal through tokenEventAction, over a queued connection, to the watcher or to the worker,
// which holds a reference to the same watcher.
const std::u16string kReader1 = u"Corvalin CV5 Virtual Reader 1";
const std::u16string kReader2 = u"Corvalin CV5 Virtual Reader 2";

// Builds the container path the watcher records: backslash, backslash, dot, backslash, the reader
// name, a backslash, then the container. The container is widened one byte per char, so only ASCII
// names convert unchanged. For example pathOf(kReader1, "CONT-A") is 4 + 29 + 1 + 6 = 40
// characters long.
std::u16string pathOf(const std::u16string& reader, const std::string& container) {
    return u"\\\\.\\" + reader + u"\\" + std::u16string(container.begin(), container.end());
}

// Opens the store anew on every call, so the listing reflects the files on disk at that moment
// rather than any handle held elsewhere in the test.
std::vector<StoredCert> entries(std::string_view store) {
    CertStore s;
    EXPECT_TRUE(s.open(store));
    return s.enumerate();
}

// Looks a certificate up by its exact DER bytes. An empty result means the store has no such
// entry, which is how the tests check that a removal or purge took it.
std::optional<StoredCert> entry(std::string_view store, const Bytes& der) {
    CertStore s;
    EXPECT_TRUE(s.open(store));
    return s.findByDer(der);
}

// Records the watcher's events on the test's (UI) thread.
struct EventLog : QObject {
    // One record per tokenEvent signal, kept in arrival order.
    struct Event {
        quint32 slot, code, param;
    };
    std::vector<Event> events;
    // Matches slot and code only, ignoring param. The event test polls this inside waitUntil to
    // know a queued call has run before it checks the stores.
    bool has(quint32 slot, quint32 code) const {
        for (const auto& e : events)
            if (e.slot == slot && e.code == code)
                return true;
        return false;
    }
};

} // namespace

// Gives each test a fresh watcher and worker whose certificate stores live under the fixture's
// temporary directory.
class MonitorTest : public cv5test::VTokenFixture {
protected:
    // XDG_DATA_HOME is pointed into the temporary directory, so the stores the watcher writes and
    // the ones the helpers read are the same throwaway folders. The old value is saved so that
    // TearDown can put it back.
    void SetUp() override {
        VTokenFixture::SetUp();
        if (const char* old = std::getenv("XDG_DATA_HOME"))
            savedData_ = old;
        setenv("XDG_DATA_HOME", (tempDir().path() / "data").c_str(), 1);
        watcher_.setModuleName(modulePath());
        watcher_.setObjectCreatedDelay(20ms);
    }
    // The worker is stopped before the watcher unloads because it was built on watcher_ and may
    // still call into it. The environment is restored before the base class tears down the
    // temporary directory.
    void TearDown() override {
        worker_.stop();
        watcher_.unload();
        // A variable that was unset before the test is unset again, rather than left pointing at a
        // deleted folder.
        if (savedData_)
            setenv("XDG_DATA_HOME", savedData_->c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        VTokenFixture::TearDown();
    }

    // Objects are written before the watcher loads (the writer initialises and finalises the module).
    std::unique_ptr<cv5test::TokenWriter> writer() {
        // Tests hold the writer in a block scope, so it is destroyed before watcher_.load(). The
        // event tests instead build a TokenWriter directly once the watcher is loaded.
        return std::make_unique<cv5test::TokenWriter>(modulePath());
    }

    // Every call takes a new serial from serial_, so no two certificates of a test share one.
    // Non-self-signed certificates are issued under caKey_. The default validity is 365 * 86400 =
    // 31,536,000 seconds, and bc is passed through unchanged as basicConstraintsCa.
    Bytes cert(EVP_PKEY* key, const std::string& cn, int bc = -1, const std::string& usage = "",
               bool selfSigned = false, long valid = 365L * 86400) {
        cv5test::CertSpec s;
        s.cn = cn;
        s.key = key;
        s.issuerKey = selfSigned ? nullptr : caKey_.get();
        s.basicConstraintsCa = bc;
        s.keyUsage = usage;
        s.validSeconds = valid;
        s.serial = ++serial_;
        return cv5test::makeCertificate(s);
    }

    CTokenWatcher watcher_;
    // Declared after watcher_, so it is constructed after the watcher it refers to and destroyed
    // before it.
    CEventWorker worker_{watcher_};
    // Issuer key of every certificate that is not self-signed.
    cv5test::Key caKey_ = cv5test::makeKey();
    cv5test::Key key1_ = cv5test::makeKey();
    cv5test::Key key2_ = cv5test::makeKey();
    long serial_ = 0;
    // Empty when XDG_DATA_HOME was unset at SetUp; this decides between setenv and unsetenv in
    // TearDown.
    std::optional<std::string> savedData_;
};

// The table of registrations for one token present at start, then its removal.
TEST_F(MonitorTest, RegistrationTableAndRemoval) {
    createToken("REGTABLE00000001", 1);
    // 34 is the length of the path prefix for kReader1: 4 characters before the reader name, 29 in
    // it and one backslash after it. The two containers therefore give paths of 259 and 260
    // characters, and only the 259-character one is registered.
    const std::string longOk(259 - 34, 'L'), longBad(260 - 34, 'M');
    // Store routing under test: the self-signed root goes to ROOT only. keyCertSign without basic
    // constraints goes to CA. Basic constraints 0 goes to ADDRESSBOOK despite keyCertSign.
    const Bytes root = cert(key1_.get(), "Root", -1, "", true);
    const Bytes ee = cert(key1_.get(), "End Entity", -1, "digitalSignature");
    const Bytes sig = cert(key2_.get(), "Signer", -1, "keyEncipherment");
    const Bytes caByUsage = cert(key2_.get(), "Usage CA", -1, "keyCertSign");
    const Bytes abDespiteUsage = cert(key2_.get(), "Not a CA", 0, "keyCertSign");
    // Written to the token as a certificate object but expected in no store.
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
    // Separate keys, so each long-path certificate has a container of its own.
    auto k3 = cv5test::makeKey(), k4 = cv5test::makeKey();
    const Bytes atLimit = cert(k3.get(), "Path 259");
    const Bytes overLimit = cert(k4.get(), "Path 260");
    {
        auto w = writer();
        ASSERT_NE(w->addCertificate(1, root, "r", "ROOT-CONT"), 0u);
        ASSERT_NE(w->addPublicKey(1, key1_.get(), "ee", "EE-CONT", true), 0u);
        ASSERT_NE(w->addCertificate(1, ee, "ee", "EE-CONT", cv5test::wideBytes("Friendly EE")), 0u);
        ASSERT_NE(w->addPublicKey(1, key2_.get(), "sig", "SIG-CONT", false), 0u);
        ASSERT_NE(w->addCertificate(1, sig, "sig", "SIG-CONT"), 0u);
        ASSERT_NE(w->addCertificate(1, garbage, "g", "G-CONT"), 0u);
        ASSERT_NE(w->addCertificate(1, caByUsage, "ca", "CA-CONT"), 0u);
        ASSERT_NE(w->addCertificate(1, abDespiteUsage, "ab", "AB-CONT"), 0u);
        ASSERT_NE(w->addPublicKey(1, k3.get(), "l1", longOk, true), 0u);
        ASSERT_NE(w->addCertificate(1, atLimit, "l1", longOk), 0u);
        ASSERT_NE(w->addPublicKey(1, k4.get(), "l2", longBad, true), 0u);
        ASSERT_NE(w->addCertificate(1, overLimit, "l2", longBad), 0u);
    }
    ASSERT_EQ(watcher_.load(), CKR_OK);
    ASSERT_EQ(watcher_.knownSlots(), std::vector<CK_SLOT_ID>{1});
    // 8 is every certificate object written, including the garbage and the over-limit one, so the
    // slot's list counts objects read rather than registrations.
    EXPECT_EQ(watcher_.slotEntry(1)->certificates.size(), 8u);

    auto my = entry("MY", ee);
    ASSERT_TRUE(my);
    ASSERT_TRUE(my->properties.keyProvInfo);
    const auto& prov = *my->properties.keyProvInfo;
    // The recorded container is the full reader path, not the bare name given to the writer.
    EXPECT_EQ(prov.containerName, pathOf(kReader1, "EE-CONT"));
    EXPECT_EQ(prov.providerName, u"Corvalin CV5 CSP v1.0");
    EXPECT_EQ(prov.providerType, 1u);
    EXPECT_EQ(prov.flags, 1u);
    EXPECT_EQ(prov.keySpec, cv5::platform::kAtKeyExchange); // CKA_ENCRYPT true wins over the usage
    EXPECT_EQ(my->properties.friendlyName, cv5test::wideBytes("Friendly EE"));

    auto signer = entry("MY", sig);
    ASSERT_TRUE(signer && signer->properties.keyProvInfo);
    EXPECT_EQ(signer->properties.keyProvInfo->keySpec, cv5::platform::kAtSignature); // CKA_ENCRYPT false

    // A self-signed root is placed in ROOT and kept out of MY even though it sits in a container.
    EXPECT_TRUE(entry("ROOT", root));
    EXPECT_FALSE(entry("MY", root));
    EXPECT_TRUE(entry("CA", caByUsage));
    EXPECT_TRUE(entry("ADDRESSBOOK", abDespiteUsage));
    auto limit = entry("MY", atLimit);
    ASSERT_TRUE(limit && limit->properties.keyProvInfo);
    // 4 + 29 + 1 + 225 = 259, the longest path that still registers.
    EXPECT_EQ(limit->properties.keyProvInfo->containerName.size(), 259u);
    // Neither the 260-character certificate nor the garbage object may appear in any of the four
    // stores.
    for (auto store : {"MY", "ROOT", "CA", "ADDRESSBOOK"}) {
        EXPECT_FALSE(entry(store, overLimit)) << store;
        for (const auto& e : entries(store))
            EXPECT_NE(e.der, garbage) << store;
    }
    // The three are ee, sig and atLimit.
    EXPECT_EQ(entries("MY").size(), 3u);

    // The token is pulled from the reader first, and handleRemoval is then called by hand because
    // no monitor is running.
    remove(1);
    watcher_.handleRemoval(1);
    EXPECT_FALSE(watcher_.isSlotKnown(1));
    EXPECT_FALSE(watcher_.anySlotKnown());
    // Removal empties MY only; the ROOT, CA and ADDRESSBOOK entries survive it.
    EXPECT_TRUE(entries("MY").empty());
    EXPECT_TRUE(entry("ROOT", root));
    EXPECT_TRUE(entry("CA", caByUsage));
    EXPECT_TRUE(entry("ADDRESSBOOK", abDespiteUsage));
}

// A certificate written without a container name (as pkcs11-tool does) is left out; the ones found after
// it are still registered.
TEST_F(MonitorTest, CertificateWithoutContainerNameIsSkipped) {
    createToken("NOCONTAINER00001", 1);
    const Bytes foreign = cert(key1_.get(), "Foreign");
    const Bytes after = cert(key2_.get(), "After it");
    {
        auto w = writer();
        // Written with no container name, as the test title describes.
        ASSERT_NE(w->addForeignCertificate(1, foreign, "f"), 0u);
        ASSERT_NE(w->addPublicKey(1, key2_.get(), "a", "A-CONT"), 0u);
        ASSERT_NE(w->addCertificate(1, after, "a", "A-CONT"), 0u);
    }
    ASSERT_EQ(watcher_.load(), CKR_OK);
    ASSERT_TRUE(watcher_.isSlotKnown(1));
    // Unlike the garbage object of the previous test, the certificate without a container is not
    // counted in the slot's list either.
    EXPECT_EQ(watcher_.slotEntry(1)->certificates.size(), 1u);
    EXPECT_TRUE(entry("MY", after));
    for (auto store : {"MY", "ROOT", "CA", "ADDRESSBOOK"})
        EXPECT_FALSE(entry(store, foreign)) << store;
}

// Removal takes the entries that name the token's containers, a stale one of an earlier certificate
// included, and nothing else; foreign entries are not read, so one that is a FIFO or cannot be read
// neither delays nor breaks it.
TEST_F(MonitorTest, RemovalTakesExactlyTheTokensEntriesAndReadsNoForeignOne) {
    using cv5::platform::CertProperties;
    using cv5::platform::KeyProvInfo;
    createToken("REMOVAL000000001", 1);
    const Bytes a = cert(key1_.get(), "On the token A"), b = cert(key2_.get(), "On the token B");
    auto k3 = cv5test::makeKey();
    // Never on the token; planted under CONT-A with this provider, like an entry left from an
    // earlier certificate of that container.
    const Bytes earlier = cert(k3.get(), "Earlier certificate of container A");
    {
        auto w = writer();
        ASSERT_NE(w->addPublicKey(1, key1_.get(), "a", "CONT-A", true), 0u);
        ASSERT_NE(w->addCertificate(1, a, "a", "CONT-A"), 0u);
        ASSERT_NE(w->addPublicKey(1, key2_.get(), "b", "CONT-B", true), 0u);
        ASSERT_NE(w->addCertificate(1, b, "b", "CONT-B"), 0u);
    }
    // KeyProvInfo is filled as container path, provider name, then three numbers; in the table
    // below only the last differs in the key-spec case.
    struct Foreign {
        const char* name;
        KeyProvInfo prov;
    };
    // The first three each match a removal on all but one point: provider, reader or key spec. The
    // last two only give files that are then turned into a FIFO and an unreadable file.
    const Foreign foreign[] = {
        {"other provider, same container", {pathOf(kReader1, "CONT-A"), u"Other CSP", 1, 0, 1}},
        {"ours, another reader", {pathOf(kReader2, "CONT-A"), std::u16string(kCspProviderName), 1, 1, 1}},
        {"ours, another key spec", {pathOf(kReader1, "CONT-B"), std::u16string(kCspProviderName), 1, 1, 2}},
        {"props become a FIFO", {u"X", u"Other CSP", 1, 0, 1}},
        {"cer cannot be read", {u"Y", u"Other CSP", 1, 0, 1}},
    };
    // Written once the daemon runs: its purge at load would take the ones that name our provider.
    ASSERT_EQ(watcher_.load(), CKR_OK);
    ASSERT_TRUE(entry("MY", a) && entry("MY", b));
    std::vector<Bytes> foreignDer;
    CertStore my;
    ASSERT_TRUE(my.open("MY"));
    // Added after load, so the purge that load runs cannot take the ones naming this provider.
    for (const auto& f : foreign) {
        auto key = cv5test::makeKey();
        foreignDer.push_back(cert(key.get(), f.name));
        ASSERT_EQ(my.add(foreignDer.back(), CertProperties{std::nullopt, f.prov},
                         cv5::platform::AddDisposition::AddNew),
                  cv5::platform::StoreResult::Ok);
    }
    // Same path, provider and key spec as the token's CONT-A certificate, so removal takes it even
    // though its DER is not on the token.
    ASSERT_EQ(my.add(earlier,
                     CertProperties{std::nullopt, KeyProvInfo{pathOf(kReader1, "CONT-A"),
                                                              std::u16string(kCspProviderName), 1, 1, 1}},
                     cv5::platform::AddDisposition::AddNew),
              cv5::platform::StoreResult::Ok);

    // The store keeps each certificate as files named by its SHA-1 thumbprint, with .cer and
    // .props suffixes.
    const auto folder = my.folder();
    const auto fifo = folder / (cv5::platform::sha1Thumbprint(foreignDer[3]) + ".props");
    const auto unreadable = folder / (cv5::platform::sha1Thumbprint(foreignDer[4]) + ".cer");
    // Opening a FIFO for reading blocks until a writer appears, so any removal that read this
    // entry's properties would hang here.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A lookup takes in the new name, and the store's index holds again.
    my.entriesOfProviders([](std::u16string_view) { return false; });
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    // Rewritten in place behind the store's back to name this token's container: a removal that read
    // foreign entries would take it.
    std::ofstream(folder / (cv5::platform::sha1Thumbprint(foreignDer[0]) + ".props"), std::ios::trunc)
        << cv5::platform::formatCertProperties(
               CertProperties{std::nullopt, KeyProvInfo{pathOf(kReader1, "CONT-A"),
                                                        std::u16string(kCspProviderName), 1, 1, 1}});

    remove(1);
    watcher_.handleRemoval(1);
    // Read permission is restored before the lookups below, which open the store and may read this
    // file.
    std::filesystem::permissions(unreadable, std::filesystem::perms::owner_read);
    EXPECT_FALSE(entry("MY", a));
    EXPECT_FALSE(entry("MY", b));
    EXPECT_FALSE(entry("MY", earlier));
    // foreignDer is indexed in step with foreign, so each failure names its case.
    for (std::size_t i = 0; i < foreignDer.size(); ++i)
        EXPECT_TRUE(entry("MY", foreignDer[i])) << foreign[i].name;
    // The FIFO is neither removed nor replaced by a regular file.
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
}

// Which "MY" entries the removal of a token and the purge take, by their provider information: the
// removal those whose provider name contains ours, with the certificate's key spec and as container its
// path or bare name, case ignored; the purge those whose provider name is ours, case ignored. Entries of the
// other stores are never taken.
TEST_F(MonitorTest, RemovalAndPurgeTakeEntriesByTheirProviderInformation) {
    using cv5::platform::CertProperties;
    using cv5::platform::KeyProvInfo;
    createToken("MATCHING00000001", 1);
    const Bytes onToken = cert(key1_.get(), "On the token");
    {
        auto w = writer();
        ASSERT_NE(w->addPublicKey(1, key1_.get(), "a", "CONT-A", true), 0u);
        ASSERT_NE(w->addCertificate(1, onToken, "a", "CONT-A"), 0u);
    }
    const std::u16string ours(kCspProviderName), path = pathOf(kReader1, "CONT-A");
    // removed is what handleRemoval must take. After purge an entry must be gone if either removed
    // or purged is set.
    struct Case {
        const char* name;
        KeyProvInfo prov;
        bool removed, purged;
    };
    // Worked cases: a provider name with ours inside is taken by removal but not by purge, which
    // needs the whole name. Ours in other case is taken only by purge, so removal's provider match
    // keeps case. Container "CONT" is not taken for "CONT-A", so removal does not match a path
    // prefix.
    const Case cases[] = {
        {"its path", {path, ours, 1, 1, 1}, true, true},
        {"a provider name around ours", {path, u"xx " + ours + u" yy", 1, 1, 1}, true, false},
        {"ours in other case", {path, u"CORVALIN cv5 csp V1.0", 1, 1, 1}, false, true},
        {"a shorter prefix of its path", {pathOf(kReader1, "CONT"), ours, 1, 1, 1}, false, true},
        {"its bare container name", {u"CONT-A", ours, 1, 1, 1}, true, true},
        {"its path in other case", {pathOf(kReader1, "cont-a"), ours, 1, 1, 1}, true, true},
        {"another key spec", {path, ours, 1, 1, 2}, false, true},
        {"another reader", {pathOf(kReader2, "CONT-A"), ours, 1, 1, 1}, false, true},
        {"no container name", {u"", ours, 1, 1, 1}, false, true},
        {"another provider", {path, u"Other CSP", 1, 0, 1}, false, false},
    };
    ASSERT_EQ(watcher_.load(), CKR_OK);
    ASSERT_TRUE(entry("MY", onToken));
    std::vector<Bytes> planted;
    for (const auto& c : cases) {
        auto key = cv5test::makeKey();
        planted.push_back(cert(key.get(), c.name));
        // Each case is planted in ROOT as well, to show that neither operation touches stores
        // other than MY.
        for (auto store : {"MY", "ROOT"}) {
            CertStore s;
            ASSERT_TRUE(s.open(store));
            ASSERT_EQ(s.add(planted.back(), CertProperties{std::nullopt, c.prov},
                            cv5::platform::AddDisposition::AddNew),
                      cv5::platform::StoreResult::Ok);
        }
    }

    remove(1);
    watcher_.handleRemoval(1);
    EXPECT_FALSE(entry("MY", onToken));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(!entry("MY", planted[i]), cases[i].removed) << "removal: " << cases[i].name;
    // Static, so it runs without a loaded module and judges entries by provider name alone.
    CTokenWatcher::purge();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(!entry("MY", planted[i]), cases[i].removed || cases[i].purged)
            << "purge: " << cases[i].name;
        EXPECT_TRUE(entry("ROOT", planted[i])) << cases[i].name;
    }
}

// One DER in two tokens maps to a single MY entry, whose provider information follows the token
// registered last. Removing that token points the entry back at the other token instead of
// deleting it.
TEST_F(MonitorTest, SameCertificateOnTwoTokens) {
    createToken("TWOTOKENS0000001", 1);
    createToken("TWOTOKENS0000002", 2);
    const Bytes shared = cert(key1_.get(), "Shared");
    {
        auto w = writer();
        for (CK_SLOT_ID s : {1ul, 2ul}) {
            const std::string cont = "CONT-OF-SLOT-" + std::to_string(s);
            ASSERT_NE(w->addPublicKey(s, key1_.get(), "id", cont), 0u);
            ASSERT_NE(w->addCertificate(s, shared, "id", cont), 0u);
        }
    }
    ASSERT_EQ(watcher_.load(), CKR_OK);
    ASSERT_EQ(watcher_.knownSlots().size(), 2u);
    auto my = entry("MY", shared);
    ASSERT_TRUE(my && my->properties.keyProvInfo);
    EXPECT_EQ(my->properties.keyProvInfo->containerName,
              pathOf(kReader2, "CONT-OF-SLOT-2")); // registered last

    remove(2);
    watcher_.handleRemoval(2);
    // After slot 2 goes, the entry names slot 1's container again.
    my = entry("MY", shared);
    ASSERT_TRUE(my && my->properties.keyProvInfo) << "still in MY for the other token";
    EXPECT_EQ(my->properties.keyProvInfo->containerName, pathOf(kReader1, "CONT-OF-SLOT-1"));
    EXPECT_TRUE(watcher_.anySlotKnown());

    remove(1);
    watcher_.handleRemoval(1);
    // With the second token gone too, the shared entry leaves MY.
    EXPECT_TRUE(entries("MY").empty());
}

// Load purges entries of this provider left behind and the temporaries of interrupted writes;
// purge at exit leaves only foreign entries.
TEST_F(MonitorTest, PurgeAtLoadAndAtExit) {
    createToken("PURGE00000000001", 1);
    const Bytes stale = cert(key1_.get(), "Left by a crash");
    const Bytes foreign = cert(key2_.get(), "Other provider");
    const Bytes onToken = cert(key1_.get(), "On the token");
    {
        CertStore my;
        ASSERT_TRUE(my.open("MY"));
        cv5::platform::CertProperties ours, theirs;
        // Provider name in lower case: the purge compares ignoring case, so it still takes this
        // entry. The reader named in the path is not present.
        ours.keyProvInfo = cv5::platform::KeyProvInfo{u"\\\\.\\Gone\\X", u"corvalin cv5 csp v1.0", 1, 1, 1};
        theirs.keyProvInfo = cv5::platform::KeyProvInfo{
            u"\\\\.\\Gone\\X", u"Microsoft Enhanced Cryptographic Provider v1.0", 1, 0, 1};
        ASSERT_EQ(my.add(stale, ours, cv5::platform::AddDisposition::ReplaceExisting),
                  cv5::platform::StoreResult::Ok);
        ASSERT_EQ(my.add(foreign, theirs, cv5::platform::AddDisposition::ReplaceExisting),
                  cv5::platform::StoreResult::Ok);
    }
    {
        auto w = writer();
        ASSERT_NE(w->addPublicKey(1, key1_.get(), "id", "C1"), 0u);
        ASSERT_NE(w->addCertificate(1, onToken, "id", "C1"), 0u);
    }
    // Temporaries of a writer killed mid-write; the files beside them that are not ours stay.
    const std::string thumb(40, 'A');
    // A temporary is a dot, a 40-character thumbprint, .cer or .props, a dot and a 6-character
    // suffix. Each kept name breaks one point: a 5-character suffix, a .pem extension, a
    // lower-case thumbprint, or no such shape at all.
    const std::vector<std::string> temporaries = {"." + thumb + ".cer.a1B2c3", "." + thumb + ".props.ZZ9zz9"};
    const std::vector<std::string> kept = {"." + thumb + ".cer.a1B2c", "." + thumb + ".pem.a1B2c3",
                                           "." + std::string(40, 'a') + ".cer.a1B2c3", "notes.txt"};
    std::vector<std::filesystem::path> folders;
    // Seeded in MY and ROOT, so both store folders are checked for cleanup.
    for (auto store : {"MY", "ROOT"}) {
        CertStore s;
        ASSERT_TRUE(s.open(store));
        folders.push_back(s.folder());
        for (const auto& name : temporaries)
            std::ofstream(s.folder() / name) << "half";
        for (const auto& name : kept)
            std::ofstream(s.folder() / name) << "other";
    }
    // The stale entry is purged while the token's own certificate is present afterwards, so
    // registration at load is not undone by the purge.
    ASSERT_EQ(watcher_.load(), CKR_OK);
    EXPECT_FALSE(entry("MY", stale));
    EXPECT_TRUE(entry("MY", foreign));
    EXPECT_TRUE(entry("MY", onToken));
    for (const auto& folder : folders) {
        for (const auto& name : temporaries)
            EXPECT_FALSE(std::filesystem::exists(folder / name)) << folder / name;
        for (const auto& name : kept)
            EXPECT_TRUE(std::filesystem::exists(folder / name)) << folder / name;
    }

    // Exit: unregister, unload, purge; the other provider's entry stays.
    watcher_.unregisterAllSlots();
    // After unloading, the purge takes the token's entry too, leaving only the other provider's.
    EXPECT_EQ(watcher_.unload(), CKR_OK);
    CTokenWatcher::purge();
    const auto left = entries("MY");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].der, foreign);
}

// Destroying the certificate of container "CONT-2" takes the entry of container "CONT" with it, token
// present or not: "\\.\reader\CONT" is part of "\\.\reader\CONT-2".
TEST_F(MonitorTest, DestroyingOneContainerKeepsAContainerWhoseNameIsItsPrefix) {
    createToken("SUBSTRING0000001", 1);
    const Bytes a = cert(key1_.get(), "Short container");
    const Bytes b = cert(key2_.get(), "Long container");
    CK_OBJECT_HANDLE hb = 0;
    {
        auto w = writer();
        ASSERT_NE(w->addPublicKey(1, key1_.get(), "a", "CONT"), 0u);
        ASSERT_NE(w->addCertificate(1, a, "a", "CONT"), 0u);
        ASSERT_NE(w->addPublicKey(1, key2_.get(), "b", "CONT-2"), 0u);
        // The handle is kept to name the destroyed object in the event below.
        ASSERT_NE(hb = w->addCertificate(1, b, "b", "CONT-2"), 0u);
    }
    ASSERT_EQ(watcher_.load(), CKR_OK);
    ASSERT_EQ(entries("MY").size(), 2u);
    {
        auto w = writer();
        // The object is destroyed on the token first, so the watcher finds it gone when it handles
        // the event.
        ASSERT_EQ(w->destroy(1, hb), CKR_OK);
    }
    // The handle is narrowed to 32 bits because the event carries a 32-bit parameter.
    watcher_.handleObjectEvent(1, CV5_EVENT_OBJECT_DESTROYED, static_cast<std::uint32_t>(hb));
    EXPECT_FALSE(entry("MY", b));
    EXPECT_TRUE(entry("MY", a)) << "the token of CONT is still present";
    // The slot's list drops the destroyed certificate and keeps the other one.
    EXPECT_EQ(watcher_.slotEntry(1)->certificates.size(), 1u);
}

// The event thread across processes: insertions, removals and notices made by cv5token reach the UI
// thread as queued calls; object events go through the worker. Also the insertion and initialisation
// rules and the friendly name copied from "MY" to a newly created token object.
TEST_F(MonitorTest, EventsFromAnotherProcessDriveTheStores) {
    createToken("EVENTS0000000001", 1);
    // Only slot 1's token is known at start; this one is inserted into slot 2 later in the test.
    createToken("EVENTS0000000002", 0);
    ASSERT_EQ(watcher_.load(), CKR_OK);
    EventLog log;
    // The queued connection runs the lambda on the thread that owns log, only while that thread
    // processes events. The waits below must let that happen before checking the stores.
    QObject::connect(
        &watcher_, &CTokenWatcher::tokenEvent, &log,
        [&](quint32 slot, quint32 code, quint32 param) {
            log.events.push_back({slot, code, param});
            // Insertions and removals are handled inline and object events go to the worker. Any
            // other event can only unregister the slot's certificates, when its action asks for
            // it.
            const auto action = tokenEventAction(code, param);
            if (action.route == TokenEventRoute::Insertion)
                watcher_.handleInsertion(slot);
            else if (action.route == TokenEventRoute::Removal)
                watcher_.handleRemoval(slot);
            else if (action.route == TokenEventRoute::ObjectEvent)
                worker_.post(slot, code, param);
            else if (action.unregisterCertificates)
                watcher_.unregisterSlotCertificates(slot);
        },
        Qt::QueuedConnection);
    // The worker runs before the monitor starts, so object events reach its thread rather than
    // being handled inline.
    ASSERT_EQ(worker_.start(), 0);
    ASSERT_EQ(watcher_.startMonitor(), CKR_OK);
    EXPECT_EQ(watcher_.knownSlots(), std::vector<CK_SLOT_ID>{1}); // present at start

    // A certificate already in MY with a friendly name, then imported into the token.
    const Bytes imported = cert(key1_.get(), "Imported");
    {
        // Seeded with only a friendly name, so the entry exists before registration and has no key
        // provider information yet.
        CertStore my;
        ASSERT_TRUE(my.open("MY"));
        cv5::platform::CertProperties props;
        props.friendlyName = cv5test::wideBytes("Kept Name");
        ASSERT_EQ(my.add(imported, props, cv5::platform::AddDisposition::ReplaceExisting),
                  cv5::platform::StoreResult::Ok);
    }
    cv5test::TokenWriter w(modulePath()); // shares the watcher's initialisation
    ASSERT_NE(w.addPublicKey(1, key1_.get(), "imp", "IMP-CONT"), 0u);
    const CK_OBJECT_HANDLE h = w.addCertificate(1, imported, "imp", "IMP-CONT");
    ASSERT_NE(h, 0u);
    // Presence alone proves nothing, since the entry was seeded; the wait is for key provider
    // information, which only registration adds.
    ASSERT_TRUE(waitUntil([&] {
        auto e = entry("MY", imported);
        return e && e->properties.keyProvInfo;
    }));
    EXPECT_EQ(entry("MY", imported)->properties.keyProvInfo->containerName, pathOf(kReader1, "IMP-CONT"));
    EXPECT_EQ(entry("MY", imported)->properties.friendlyName, cv5test::wideBytes("Kept Name"));
    // The name kept in MY is also written back to the new certificate object on the token.
    EXPECT_EQ(w.attribute(1, h, CKA_VENDOR_FRIENDLY_NAME), cv5test::wideBytes("Kept Name"));

    // Initialisation succeeded: the slot's certificates leave MY, the slot stays known.
    ASSERT_EQ(run({"event", "--slot", "1", "--code", "0x10D"}).exitCode, 0);
    // The stores are checked only once the queued handler has logged the event.
    ASSERT_TRUE(waitUntil([&] { return log.has(1, 0x10D); }));
    EXPECT_FALSE(entry("MY", imported));
    EXPECT_TRUE(watcher_.isSlotKnown(1));

    // Deleted on the token: the worker unregisters it (re-registered first through object creation).
    const Bytes second = cert(key2_.get(), "Second");
    // The container is registered through the object-created path before the deletion is tested.
    ASSERT_NE(w.addPublicKey(1, key2_.get(), "sec", "SEC-CONT"), 0u);
    const CK_OBJECT_HANDLE h2 = w.addCertificate(1, second, "sec", "SEC-CONT");
    ASSERT_TRUE(waitUntil([&] { return entry("MY", second).has_value(); }));
    ASSERT_EQ(w.destroy(1, h2), CKR_OK);
    ASSERT_TRUE(waitUntil([&] { return !entry("MY", second).has_value(); }));

    // A second token inserted later, then both pulled.
    insert("EVENTS0000000002", 2);
    ASSERT_TRUE(waitUntil([&] { return watcher_.isSlotKnown(2); }));
    remove(1);
    ASSERT_TRUE(waitUntil([&] { return !watcher_.isSlotKnown(1); }));
    // Slot 2 remains known after slot 1 is gone.
    EXPECT_TRUE(watcher_.anySlotKnown());
    remove(2);
    ASSERT_TRUE(waitUntil([&] { return !watcher_.anySlotKnown(); }));
    EXPECT_TRUE(entries("MY").empty());
}

TEST_F(MonitorTest, InsertionRules) {
    createToken("INSERT0000000001", 1);
    const Bytes c = cert(key1_.get(), "Insert");
    {
        auto w = writer();
        ASSERT_NE(w->addPublicKey(1, key1_.get(), "i", "I-CONT"), 0u);
        ASSERT_NE(w->addCertificate(1, c, "i", "I-CONT"), 0u);
    }
    // The token is pulled before load, so load finds no token to know.
    remove(1);
    ASSERT_EQ(watcher_.load(), CKR_OK);
    EXPECT_FALSE(watcher_.anySlotKnown());
    EXPECT_FALSE(watcher_.handleInsertion(1)) << "no token in the slot";

    // An enumeration error (its session cannot be closed) leaves the slot unknown: the event is ignored.
    insert("INSERT0000000001", 1);
    // The injected fault makes enumeration of the slot fail, and handleInsertion reports false.
    setFault("C_CloseSession", CKR_DEVICE_ERROR);
    EXPECT_FALSE(watcher_.handleInsertion(1));
    clearFaults();

    // A token that is not initialised is known, but its certificates are not registered.
    ASSERT_EQ(run({"set", "--serial", "INSERT0000000001", "--flag", "token-initialized=off"}).exitCode, 0);
    // true means the slot is known, yet nothing is registered while the token reports itself
    // uninitialised.
    EXPECT_TRUE(watcher_.handleInsertion(1));
    EXPECT_FALSE(entry("MY", c));
    // The slot is forgotten again so the next insertion enumerates the token anew.
    watcher_.handleRemoval(1);

    ASSERT_EQ(run({"set", "--serial", "INSERT0000000001", "--flag", "token-initialized=on"}).exitCode, 0);
    EXPECT_TRUE(watcher_.handleInsertion(1));
    EXPECT_TRUE(entry("MY", c));
    // A repeated insertion of an already known slot still reports true.
    EXPECT_TRUE(watcher_.handleInsertion(1)) << "a known slot stays known";
}

TEST_F(MonitorTest, SlotQueries) {
    createToken("QUERIES000000001", 1);
    ASSERT_EQ(run({"set", "--serial", "QUERIES000000001", "--flag", "user-pin-to-be-changed=on"}).exitCode,
              0);
    // Only later is on the token at load; soon is added afterwards and picked up by removal and
    // reinsertion.
    const Bytes soon = cert(key1_.get(), "Expires in 10 h", -1, "", false, 10 * 3600);
    const Bytes later = cert(key2_.get(), "Expires in 100 days", -1, "", false, 100L * 86400);
    {
        auto w = writer();
        // No public key is written for this certificate, yet it still counts for the expiry
        // queries.
        ASSERT_NE(w->addCertificate(1, later, "l", "L"), 0u);
    }
    ASSERT_EQ(watcher_.load(), CKR_OK);
    EXPECT_TRUE(watcher_.isUserPinToBeChanged(1));
    EXPECT_FALSE(watcher_.isUserPinToBeChanged(2));
    // later ends in 100 days: 0 and 99 days give false, 101 gives true, and a negative count gives
    // false.
    EXPECT_FALSE(watcher_.anyCertificateExpiringWithin(1, 0));
    EXPECT_FALSE(watcher_.anyCertificateExpiringWithin(1, 99));
    EXPECT_TRUE(watcher_.anyCertificateExpiringWithin(1, 101));
    EXPECT_FALSE(watcher_.anyCertificateExpiringWithin(1, -1));

    {
        auto w = writer();
        ASSERT_NE(w->addCertificate(1, soon, "s", "S"), 0u);
    }
    watcher_.handleRemoval(1);
    // Reinsertion reads the token again, so soon joins the slot's certificates.
    ASSERT_TRUE(watcher_.handleInsertion(1));
    // Ten hours ahead: not expiring "today" in any time zone, expiring within one day.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // The POSIX zone XYZ-14 is UTC+14, the furthest ahead of UTC. tzset must run for local-time
    // conversions to see the change.
    setenv("TZ", "XYZ-14", 1);
    tzset();
    EXPECT_FALSE(watcher_.anyCertificateExpiringWithin(1, 0));
    EXPECT_TRUE(watcher_.anyCertificateExpiringWithin(1, 1));
    // TZ is restored, or unset if it was unset, and tzset runs again so later tests see the
    // original zone.
    old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();

    // 0 means no browser process has been recorded for the slot.
    EXPECT_EQ(watcher_.browserProcess(1), 0);
    watcher_.setBrowserProcess(1, 4242);
    EXPECT_EQ(watcher_.browserProcess(1), 4242);
    // Removal returns the recorded process and forgets it, so a second removal returns 0.
    EXPECT_EQ(watcher_.handleRemoval(1), 4242);
    EXPECT_EQ(watcher_.handleRemoval(1), 0);
}

TEST_F(MonitorTest, ChangeUserPinResults) {
    createToken("CHANGEPIN0000001", 1);
    // The user PIN allows 3 tries and starts with all 3 left.
    ASSERT_EQ(
        run({"set", "--serial", "CHANGEPIN0000001", "--user-max-tries", "3", "--user-tries", "3"}).exitCode,
        0);
    ASSERT_EQ(watcher_.load(), CKR_OK);
    int tries = -1;

    // A wrong old PIN costs one try: 3 becomes 2.
    EXPECT_EQ(watcher_.changeUserPin(1, u"wrongpin", u"abcdefgh"), CKR_PIN_INCORRECT);
    ASSERT_EQ(watcher_.userPinTriesLeft(1, &tries), CKR_OK);
    EXPECT_EQ(tries, 2);

    // A correct PIN resets the count to 3. The second change restores 12345678, which the later
    // calls rely on.
    EXPECT_EQ(watcher_.changeUserPin(1, u"12345678", u"abcdefgh"), CKR_OK);
    EXPECT_EQ(watcher_.changeUserPin(1, u"abcdefgh", u"12345678"), CKR_OK) << "the new PIN works";
    ASSERT_EQ(watcher_.userPinTriesLeft(1, &tries), CKR_OK);
    EXPECT_EQ(tries, 3);

    // While this fault is set, the tries query returns the injected error rather than a count.
    setFault("aux2", CKR_DEVICE_ERROR);
    EXPECT_EQ(watcher_.userPinTriesLeft(1, &tries), CKR_DEVICE_ERROR);
    clearFaults();

    // Three wrong tries from 3 use up the count; the results are ignored here.
    for (int i = 0; i < 3; ++i)
        watcher_.changeUserPin(1, u"wrongpin", u"abcdefgh");
    // Once the count is used up, even the correct PIN is refused as locked.
    EXPECT_EQ(watcher_.changeUserPin(1, u"12345678", u"abcdefgh"), CKR_PIN_LOCKED);
    ASSERT_EQ(watcher_.userPinTriesLeft(1, &tries), CKR_OK);
    EXPECT_EQ(tries, 0);

    remove(1);
    // With the token gone only failure is required, not a particular code.
    EXPECT_NE(watcher_.changeUserPin(1, u"12345678", u"abcdefgh"), CKR_OK);
}

// Without a running worker, object events are handled at once on the calling thread.
TEST_F(MonitorTest, ObjectEventsAreHandledDirectlyWithoutTheWorker) {
    createToken("DIRECT0000000001", 1);
    ASSERT_EQ(watcher_.load(), CKR_OK);
    // The worker was never started, so each post below is handled before it returns and the checks
    // can follow at once.
    ASSERT_FALSE(worker_.isRunning());
    const Bytes c = cert(key1_.get(), "Direct");
    cv5test::TokenWriter w(modulePath());
    ASSERT_NE(w.addPublicKey(1, key1_.get(), "d", "D-CONT"), 0u);
    const CK_OBJECT_HANDLE h = w.addCertificate(1, c, "d", "D-CONT");
    ASSERT_NE(h, 0u);
    // A changed event for a certificate the watcher has not seen does not register it; the created
    // event below does.
    worker_.post(1, CV5_EVENT_OBJECT_CHANGED, static_cast<std::uint32_t>(h));
    EXPECT_FALSE(entry("MY", c));
    worker_.post(1, CV5_EVENT_OBJECT_CREATED, static_cast<std::uint32_t>(h));
    EXPECT_TRUE(entry("MY", c));
    // Slot 2 is not known, so a destroyed event for it leaves slot 1's entry in place.
    worker_.post(2, CV5_EVENT_OBJECT_DESTROYED, static_cast<std::uint32_t>(h)); // unknown slot: nothing
    EXPECT_TRUE(entry("MY", c));
    ASSERT_EQ(w.destroy(1, h), CKR_OK);
    worker_.post(1, CV5_EVENT_OBJECT_DESTROYED, static_cast<std::uint32_t>(h));
    EXPECT_FALSE(entry("MY", c));
    // The slot's list drops the destroyed certificate as well.
    EXPECT_TRUE(watcher_.slotEntry(1)->certificates.empty());
}

// The token refuses the friendly name of a certificate imported from "MY" (too long, or full): the
// certificate is registered all the same and keeps the name it had.
TEST_F(MonitorTest, AFriendlyNameTheTokenRefusesStillRegisters) {
    createToken("REFUSED000000001", 1);
    ASSERT_EQ(watcher_.load(), CKR_OK);
    const Bytes c = cert(key1_.get(), "Refused name");
    {
        CertStore my;
        ASSERT_TRUE(my.open("MY"));
        cv5::platform::CertProperties props;
        props.friendlyName = cv5test::wideBytes("A name the token refuses");
        ASSERT_EQ(my.add(c, props, cv5::platform::AddDisposition::ReplaceExisting),
                  cv5::platform::StoreResult::Ok);
    }
    cv5test::TokenWriter w(modulePath());
    ASSERT_NE(w.addPublicKey(1, key1_.get(), "n", "N-CONT"), 0u);
    const CK_OBJECT_HANDLE h = w.addCertificate(1, c, "n", "N-CONT");
    ASSERT_NE(h, 0u);
    // The fault makes the token reject writing the friendly name. It is cleared right after the
    // post, which is handled inline because no worker runs.
    setFault("C_SetAttributeValue", CKR_DATA_LEN_RANGE);
    worker_.post(1, CV5_EVENT_OBJECT_CREATED, static_cast<std::uint32_t>(h));
    clearFaults();
    const auto e = entry("MY", c);
    ASSERT_TRUE(e && e->properties.keyProvInfo) << "not registered";
    EXPECT_EQ(e->properties.keyProvInfo->containerName, pathOf(kReader1, "N-CONT"));
    // MY keeps the name it already had, although the token stored none.
    EXPECT_EQ(e->properties.friendlyName, cv5test::wideBytes("A name the token refuses"));
    EXPECT_FALSE(w.attribute(1, h, CKA_VENDOR_FRIENDLY_NAME)) << "the token kept no name";
    // The certificate is still listed for the slot despite the refused write.
    EXPECT_EQ(watcher_.slotEntry(1)->certificates.size(), 1u);
}
