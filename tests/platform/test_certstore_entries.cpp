// What every backend's certificate stores must do alike: entries keyed by their SHA-1 thumbprint with
// their friendly name and key-provider information, the three add dispositions, and refusal of bytes
// that are not one certificate.
#include "fixture_certs.h"
#include "isolated.h"
#include "platform/certstore.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace cv5::platform;
using cv5::test::kAlice;
using cv5::test::kBob;
using cv5::test::kCarol;
using Bytes = std::vector<std::uint8_t>;

namespace cv5::platform {
// Readable failure messages: the entry's properties in hex.
void PrintTo(const CertProperties& p, std::ostream* os) {
    // gtest finds this PrintTo by argument-dependent lookup and uses it to print both sides of a
    // failed EXPECT_EQ on CertProperties. The friendly name is printed as raw bytes, each split
    // into two hex digits, so 0xE9 prints as E9. The key provider is reduced to the length of its
    // container name and its key spec.
    static const char digits[] = "0123456789ABCDEF";
    *os << "{name ";
    // An absent friendly name prints "none". A present but empty one prints nothing before the
    // comma, so the two cases can be told apart in a failure message.
    if (p.friendlyName)
        for (std::uint8_t b : *p.friendlyName)
            *os << digits[b >> 4] << digits[b & 15];
    else
        *os << "none";
    *os << ", key "
        << (p.keyProvInfo ? "container of " + std::to_string(p.keyProvInfo->containerName.size()) +
                                " characters, spec " + std::to_string(p.keyProvInfo->keySpec)
                          : std::string("none"))
        << "}";
}
} // namespace cv5::platform

namespace {

// Encodes each UTF-16 code unit low byte first and then appends a two-byte zero terminator. For
// example, u"A\x20AC" becomes 41 00 AC 20 00 00. Even an empty string gives two bytes. The tests
// compare friendly names as these exact byte vectors, so the terminator is part of every expected
// value.
Bytes wideWithTerminator(std::u16string_view s) {
    Bytes b;
    for (char16_t u : s)
        b.insert(b.end(), {static_cast<std::uint8_t>(u & 0xFF), static_cast<std::uint8_t>(u >> 8)});
    b.insert(b.end(), {0, 0});
    return b;
}

// Builds key-provider information whose container name is a fixed reader path followed by the
// given container. The provider name is fixed, and it is the text the provider predicate in the
// third test searches for. The two middle fields are always 1.
KeyProvInfo tokenProvider(std::u16string container, std::uint32_t keySpec) {
    return KeyProvInfo{u"\\\\.\\Corvalin Reader 0\\" + container, u"Corvalin CV5 CSP v1.0", 1, 1, keySpec};
}

// isolated is declared before my, so it is constructed before the store handle is opened and
// destroyed after the handle.
class StoreEntries : public ::testing::Test {
protected:
    cv5::test::IsolatedStores isolated;
    CertStore my;
    // ASSERT_TRUE in SetUp ends the test before its body runs if the MY store cannot be opened.
    void SetUp() override { ASSERT_TRUE(my.open("MY")); }
    // The entry's properties, or nothing when the store lacks it.
    std::optional<CertProperties> propertiesOf(const Bytes& der) const {
        // Looks the entry up by its certificate bytes, so callers need no thumbprint. An absent
        // entry maps to nullopt, which lets EXPECT_EQ compare it directly against expected
        // properties.
        auto c = my.findByDer(der);
        return c ? std::optional(c->properties) : std::nullopt;
    }
};

} // namespace

TEST_F(StoreEntries, RoundTripWithKeyProviderInformation) {
    // The name includes a non-ASCII character (U+20AC), whose two bytes must survive the round
    // trip unchanged.
    const CertProperties props{wideWithTerminator(u"Alice's key \x20AC"),
                               tokenProvider(u"0DA2708E-5114-41B5-80D8-719B76E078FB", kAtKeyExchange)};
    StoredCert stored;
    ASSERT_EQ(my.add(kAlice.der, props, AddDisposition::AddNew, &stored), StoreResult::Ok);
    EXPECT_EQ(stored.thumbprint, kAlice.thumbprint);
    EXPECT_EQ(sha1Thumbprint(kAlice.der), kAlice.thumbprint);
    EXPECT_EQ(stored.properties, props);

    // Another handle, as another program would open it, sees the same entry.
    CertStore again;
    // The fixture opened "MY", so this lower-case name must reach the same store.
    ASSERT_TRUE(again.open("my"));
    auto all = again.enumerate();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].thumbprint, kAlice.thumbprint);
    EXPECT_EQ(all[0].der, kAlice.der);
    EXPECT_EQ(all[0].properties, props);
    // The thumbprint is lower-cased here, so find must match its hex digits regardless of case.
    std::string lower = kAlice.thumbprint;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto found = again.find(lower);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->properties.keyProvInfo);
    EXPECT_EQ(found->properties.keyProvInfo->containerName,
              u"\\\\.\\Corvalin Reader 0\\0DA2708E-5114-41B5-80D8-719B76E078FB");
    EXPECT_EQ(found->properties.keyProvInfo->keySpec, kAtKeyExchange);
    EXPECT_TRUE(again.findByDer(kAlice.der));
    EXPECT_FALSE(again.findByDer(kBob.der));
    // Text that is not hex finds nothing rather than failing some other way.
    EXPECT_FALSE(again.find("not hex"));

    // A removal through one handle is seen through the other: my, opened first, now enumerates
    // nothing.
    EXPECT_EQ(again.remove(kAlice.thumbprint), StoreResult::Ok);
    EXPECT_TRUE(my.enumerate().empty());
    EXPECT_EQ(my.remove(kAlice.thumbprint), StoreResult::NotFound);
}

TEST_F(StoreEntries, AddDispositions) {
    const CertProperties first{wideWithTerminator(u"first"), std::nullopt};
    const CertProperties second{wideWithTerminator(u"second"), tokenProvider(u"c", kAtSignature)};
    ASSERT_EQ(my.add(kBob.der, first, AddDisposition::AddNew), StoreResult::Ok);

    StoredCert out;
    // AddNew on an existing thumbprint answers Exists and still fills out. out receives the entry
    // already stored, and the stored entry keeps first's properties.
    EXPECT_EQ(my.add(kBob.der, second, AddDisposition::AddNew, &out), StoreResult::Exists);
    EXPECT_EQ(out.properties, first);
    EXPECT_EQ(propertiesOf(kBob.der), first);

    // Use-existing keeps what is there and fills in only what is missing.
    EXPECT_EQ(my.add(kBob.der, second, AddDisposition::UseExisting, &out), StoreResult::Ok);
    // Traced: first has name "first" and no key, and second has name "second" and a key. The
    // result keeps the name "first" and takes second's key.
    EXPECT_EQ(out.properties.friendlyName, first.friendlyName);
    EXPECT_EQ(out.properties.keyProvInfo, second.keyProvInfo);
    EXPECT_EQ(propertiesOf(kBob.der), out.properties);

    // Replace-existing drops the old properties entirely.
    const CertProperties bare{};
    // ReplaceExisting with empty properties leaves no name and no key. The count staying at 1
    // shows the entry was replaced, not duplicated.
    EXPECT_EQ(my.add(kBob.der, bare, AddDisposition::ReplaceExisting), StoreResult::Ok);
    EXPECT_EQ(propertiesOf(kBob.der), bare);
    EXPECT_EQ(my.enumerate().size(), 1u);

    EXPECT_EQ(my.setProperties(kBob.thumbprint, second), StoreResult::Ok);
    EXPECT_EQ(propertiesOf(kBob.der), second);
    // Forty hex characters is the length of a SHA-1 thumbprint, so this is a well-formed
    // thumbprint that is absent from the store, and the answer is NotFound.
    EXPECT_EQ(my.setProperties(std::string(40, 'A'), second), StoreResult::NotFound);

    // A batch answers each request as add would, after the ones before it.
    const std::vector<AddRequest> batch = {
        {kCarol.der, first, AddDisposition::AddNew},
        {kCarol.der, second, AddDisposition::AddNew},
        {kCarol.der, second, AddDisposition::UseExisting},
    };
    EXPECT_EQ(my.addAll(batch),
              (std::vector<StoreResult>{StoreResult::Ok, StoreResult::Exists, StoreResult::Ok}));
    EXPECT_EQ(propertiesOf(kCarol.der), (CertProperties{first.friendlyName, second.keyProvInfo}));
}

// Lookups by provider name offer each provider of the store to the caller's choice; removal then takes,
// among the entries of the chosen providers, those the caller dooms by their properties.
TEST_F(StoreEntries, EntriesOfChosenProvidersAndTheirRemoval) {
    // The provider name has text before and after the searched string, so only a substring match
    // selects it.
    const KeyProvInfo around{u"\\\\.\\R\\A", u"xx Corvalin CV5 CSP v1.0 yy", 1, 1, kAtKeyExchange};
    const KeyProvInfo other{u"\\\\.\\R\\B", u"Other CSP", 1, 0, kAtSignature};
    ASSERT_EQ(my.add(kAlice.der, {std::nullopt, around}, AddDisposition::AddNew), StoreResult::Ok);
    ASSERT_EQ(my.add(kBob.der, {std::nullopt, other}, AddDisposition::AddNew), StoreResult::Ok);
    // Carol has no key-provider information at all.
    ASSERT_EQ(my.add(kCarol.der, {}, AddDisposition::AddNew), StoreResult::Ok);
    // Sorting the thumbprints makes the comparisons independent of the order in which entries are
    // returned.
    auto thumbs = [](const std::vector<StoredCert>& entries) {
        std::vector<std::string> out;
        for (const auto& c : entries)
            out.push_back(c.thumbprint);
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto ours = my.entriesOfProviders(
        [](std::u16string_view p) { return p.find(u"Corvalin CV5 CSP v1.0") != std::u16string_view::npos; });
    ASSERT_EQ(thumbs(ours), std::vector<std::string>{kAlice.thumbprint});
    EXPECT_EQ(ours[0].der, kAlice.der);
    EXPECT_EQ(ours[0].properties.keyProvInfo, around);

    // This predicate accepts every provider name, yet Carol is still never offered, because she
    // has no provider.
    auto anyProvider = [](std::u16string_view) { return true; };
    EXPECT_EQ(my.removeEntriesOfProviders(anyProvider,
                                          [](const std::string&, const CertProperties& p) {
                                              return p.keyProvInfo->keySpec == kAtSignature;
                                          }),
              std::vector<std::string>{kBob.thumbprint});
    EXPECT_EQ(thumbs(my.entriesOfProviders(anyProvider)), std::vector<std::string>{kAlice.thumbprint});
    EXPECT_TRUE(my.findByDer(kCarol.der)) << "an entry without a provider is never offered";
    EXPECT_FALSE(my.findByDer(kBob.der));
}

TEST_F(StoreEntries, RefusesWhatIsNotOneCertificateAndUnknownStores) {
    Bytes trailing = kCarol.der;
    trailing.push_back(0);
    const Bytes truncated(kCarol.der.begin(), kCarol.der.end() - 1);
    // Even ReplaceExisting refuses these inputs: the empty buffer, a short five-byte sequence, a
    // certificate with an extra byte, and a certificate one byte short. The streamed size tells
    // which case failed.
    for (const Bytes& bad : {Bytes{}, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, trailing, truncated})
        EXPECT_EQ(my.add(bad, {}, AddDisposition::ReplaceExisting), StoreResult::BadCertificate)
            << bad.size();
    EXPECT_TRUE(my.enumerate().empty());

    // Empty, unknown and path-like names all fail to open. A handle that failed to open answers
    // NotOpen instead of touching any store.
    for (const char* name : {"", "OTHER", "../MY", "MY/..", "MY\\x"}) {
        CertStore s;
        EXPECT_FALSE(s.open(name)) << name;
        EXPECT_EQ(s.add(kCarol.der, {}, AddDisposition::AddNew), StoreResult::NotOpen);
    }
    // Stores are separate.
    CertStore root;
    ASSERT_TRUE(root.open("Root"));
    // Carol added to Root must not appear in MY. The removal afterwards leaves Root empty again.
    ASSERT_EQ(root.add(kCarol.der, {}, AddDisposition::UseExisting), StoreResult::Ok);
    EXPECT_TRUE(my.enumerate().empty());
    EXPECT_EQ(root.remove(kCarol.thumbprint), StoreResult::Ok);
}
