// The registration rules that need no token, and the event table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "daemon/monitor/cert_rules.h"
#include "daemon/monitor/token_event.h"
#include "monitor_support.h"
#include "platform/cert/certcontext.h"

using namespace cv5::daemon;
using cv5test::Bytes;

namespace {

// n copies of byte b, used to build long moduli.
Bytes repeat(std::size_t n, std::uint8_t b) {
    return Bytes(n, b);
}
// Concatenates the parts in order into one byte string.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

// Each input is a DER RSA public key, SEQUENCE { INTEGER modulus, INTEGER exponent }, with exp the
// 5-byte exponent INTEGER. Example: 30 0A means a sequence of 10 bytes, made of 02 03 41 42 43 (5
// bytes) plus exp (5 bytes). In the 0x81 case, 0x89 = 137 = 3 header bytes + 129 value bytes (00
// plus 128) + 5 exponent bytes.
TEST(ModulusExtraction, TableOfShapes) {
    const Bytes exp = {0x02, 0x03, 0x01, 0x00, 0x01};
    struct Case {
        const char* name;
        Bytes input;
        CK_RV rv;
        Bytes modulus;
    };
    const Case cases[] = {
        {"short lengths", cat({{0x30, 0x0A, 0x02, 0x03, 0x41, 0x42, 0x43}, exp}), CKR_OK, {0x41, 0x42, 0x43}},
        {"leading zero dropped",
         cat({{0x30, 0x0B, 0x02, 0x04, 0x00, 0xC1, 0x02, 0x03}, exp}),
         CKR_OK,
         {0xC1, 0x02, 0x03}},
        {"one length byte (0x81)", cat({{0x30, 0x81, 0x89, 0x02, 0x81, 0x81, 0x00}, repeat(128, 0xA5), exp}),
         CKR_OK, repeat(128, 0xA5)},
        {"two length bytes (0x82)",
         cat({{0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00}, repeat(256, 0xB7), exp}), CKR_OK,
         repeat(256, 0xB7)},
        {"not a SEQUENCE", cat({{0x31, 0x0A, 0x02, 0x03, 0x41, 0x42, 0x43}, exp}), CKR_GENERAL_ERROR, {}},
        {"not an INTEGER", {0x30, 0x03, 0x04, 0x01, 0x00}, CKR_GENERAL_ERROR, {}},
        {"integer longer than the input", {0x30, 0x05, 0x02, 0x10, 0x01, 0x02, 0x03}, CKR_GENERAL_ERROR, {}},
        {"three length bytes", {0x30, 0x08, 0x02, 0x83, 0x00, 0x00, 0x01, 0x05}, CKR_GENERAL_ERROR, {}},
        {"sequence length bytes beyond the end", {0x30, 0x84, 0x00, 0x00}, CKR_GENERAL_ERROR, {}},
        {"only a zero byte", {0x30, 0x03, 0x02, 0x01, 0x00}, CKR_GENERAL_ERROR, {}},
        {"tag only", {0x30}, CKR_GENERAL_ERROR, {}},
        {"no input", {}, CKR_ARGUMENTS_BAD, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 512 bytes is room for the longest modulus in the table, 256 bytes.
        Bytes out(512);
        std::size_t len = out.size();
        // len goes in as the buffer size and comes out as the number of modulus bytes written.
        EXPECT_EQ(extractRsaModulus(c.input, out.data(), &len), c.rv);
        if (c.rv == CKR_OK) {
            out.resize(len);
            EXPECT_EQ(out, c.modulus);
        }
    }
}

// A null buffer returns CKR_OK with the needed length, 3 here. A buffer that is too small returns
// CKR_BUFFER_TOO_SMALL and still reports 3.
TEST(ModulusExtraction, BufferTooSmallTellsTheLength) {
    const Bytes in = {0x30, 0x0A, 0x02, 0x03, 0x41, 0x42, 0x43, 0x02, 0x03, 0x01, 0x00, 0x01};
    std::size_t len = 0;
    EXPECT_EQ(extractRsaModulus(in, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, 3u);
    Bytes out(2);
    len = out.size();
    EXPECT_EQ(extractRsaModulus(in, out.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 3u);
}

// Round trip: the modulus taken from a real certificate's public key bytes must equal the key's
// own modulus. The buffer size of spk is enough because the modulus lies inside those bytes.
TEST(ModulusExtraction, RealCertificateGivesTheKeysModulus) {
    auto key = cv5test::makeKey();
    cv5test::CertSpec spec;
    spec.key = key.get();
    auto ctx = cv5::platform::CertContext::fromDer(cv5test::makeCertificate(spec));
    ASSERT_TRUE(ctx);
    const Bytes spk = subjectPublicKeyBytes(*ctx);
    Bytes out(spk.size());
    std::size_t len = out.size();
    ASSERT_EQ(extractRsaModulus(spk, out.data(), &len), CKR_OK);
    out.resize(len);
    EXPECT_EQ(out, cv5test::modulusOf(key.get()));
}

TEST(ContainerPath, FormAndLimit) {
    EXPECT_EQ(containerPath(u"Reader 1", u"ABC"), std::u16string(u"\\\\.\\Reader 1\\ABC"));
    // 4 + 8 + 1 + n characters; 259 is the longest accepted.
    EXPECT_TRUE(containerPath(u"Reader 1", std::u16string(259 - 13, u'x')));
    EXPECT_FALSE(containerPath(u"Reader 1", std::u16string(260 - 13, u'x')));
}

// The provider name must contain ours; the container must be the certificate's own, by path or bare name.
TEST(Unregister, DeletesOnlyTheCertificatesOwnEntry) {
    // The path the certificate's own container would have, in the exact case.
    const std::u16string path = u"\\\\.\\Reader 1\\CONT-2";
    auto entry = [](std::u16string container, std::uint32_t spec = 1,
                    std::u16string provider = std::u16string(kCspProviderName)) {
        return cv5::platform::KeyProvInfo{container, provider, 1, 1, spec};
    };
    struct Case {
        const char* name;
        cv5::platform::KeyProvInfo e;
        bool deleted;
    };
    // Container path and bare name match ignoring case, but a path that is only a prefix or an
    // extension of it does not match. The provider must contain our name in exact case, and the
    // key spec must be equal.
    const Case cases[] = {
        {"its own path", entry(path), true},
        {"its path in another case", entry(u"\\\\.\\READER 1\\cont-2"), true},
        {"its bare container name", entry(u"cont-2"), true},
        {"another key spec", entry(path, 2), false},
        // "\\.\Reader 1\CONT" is inside "\\.\Reader 1\CONT-2": another container of the same token.
        {"a container whose path is a prefix", entry(u"\\\\.\\Reader 1\\CONT"), false},
        {"a short name inside the path", entry(u"Reader"), false},
        {"a longer container", entry(path + u"0"), false},
        {"another reader", entry(u"\\\\.\\Reader 2\\CONT-2"), false},
        {"another provider", entry(path, 1, u"Other CSP"), false},
        {"a provider name containing ours", entry(path, 1, u"xx Corvalin CV5 CSP v1.0 yy"), true},
        {"ours in another case", entry(path, 1, u"CORVALIN cv5 csp V1.0"), false},
        {"a provider name inside ours", entry(path, 1, u"Corvalin CV5 CSP"), false},
        {"no container name", entry(u""), false},
        {"no provider name", entry(path, 1, u""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked against the certificate's path, its bare container name "CONT-2" and key spec 1.
        EXPECT_EQ(unregisterDeletes(c.e, path, u"CONT-2", 1), c.deleted);
    }
}

// Unlike unregisterDeletes, the whole provider name must equal ours ignoring case; containing it
// is not enough.
TEST(Purge, ProviderComparedIgnoringCase) {
    EXPECT_TRUE(namesOurProvider({u"c", u"corvalin cv5 csp V1.0", 1, 1, 1}));
    EXPECT_FALSE(namesOurProvider({u"c", u"Corvalin CV5 CSP v1.0 (x86)", 1, 1, 1}));
    EXPECT_FALSE(namesOurProvider({u"c", u"xx Corvalin CV5 CSP v1.0 yy", 1, 1, 1}));
    EXPECT_FALSE(namesOurProvider({u"c", u"Microsoft Base Cryptographic Provider v1.0", 1, 1, 1}));
}

// The limit is now + days in UTC, whatever the local time zone; a local calendar time read as UTC would
// move it by the zone's offset (14 hours here).
TEST(Expiry, ComparedInUtcWhateverTheZone) {
    // Saves TZ so the process's zone is restored after the loop.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // POSIX TZ signs are reversed: "XYZ-14" is 14 hours east of UTC and "ABC+12" is 12 hours west.
    for (const char* zone : {"UTC0", "XYZ-14", "ABC+12"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // tzset makes the C library read the changed TZ.
        tzset();
        const auto now = std::chrono::system_clock::from_time_t(1'800'000'000);
        const std::time_t t = 1'800'000'000;
        // Traced with days 0: the limit is t, so t-1 and t are within while t+10h and t+20h are
        // not. With days 1 the limit is t+86400, which is within, and t+86401 is not.
        EXPECT_FALSE(expiresWithin(t + 10 * 3600, 0, now));
        EXPECT_TRUE(expiresWithin(t - 1, 0, now));
        EXPECT_TRUE(expiresWithin(t, 0, now));
        EXPECT_TRUE(expiresWithin(t + 86400, 1, now));
        EXPECT_FALSE(expiresWithin(t + 86401, 1, now));
        EXPECT_FALSE(expiresWithin(t + 20 * 3600, 0, now));
    }
    // Restores the saved TZ, or removes it if it was unset before.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The store follows the certificate alone. Root goes to any certificate signed by its own key; CA
// goes to CA:TRUE, or to keyCertSign or cRLSign without basic constraints; the address book takes
// the rest, including CA:FALSE even with keyCertSign. A matching issuer name alone does not make a
// root.
TEST(StoreChoice, ByTheCertificateAlone) {
    auto key = cv5test::makeKey();
    auto ca = cv5test::makeKey();
    // Self-signed means: the signature verifies with the certificate's own key, whatever its names say.
    enum class Signer { Own, OwnKeyOtherIssuerName, CaUnderOwnName, Ca };
    struct Case {
        const char* name;
        Signer signer;
        int bc;
        const char* usage;
        std::string_view store;
    };
    const Case cases[] = {
        {"self-signed", Signer::Own, -1, "", cv5::platform::kStoreRoot},
        {"self-signed CA:FALSE", Signer::Own, 0, "", cv5::platform::kStoreRoot},
        {"own key, another issuer name", Signer::OwnKeyOtherIssuerName, 1, "", cv5::platform::kStoreRoot},
        {"issuer name = subject, signed by a CA", Signer::CaUnderOwnName, 1, "", cv5::platform::kStoreCa},
        {"CA:TRUE", Signer::Ca, 1, "", cv5::platform::kStoreCa},
        {"CA:FALSE with keyCertSign", Signer::Ca, 0, "keyCertSign", cv5::platform::kStoreAddressBook},
        {"keyCertSign without constraints", Signer::Ca, -1, "keyCertSign", cv5::platform::kStoreCa},
        {"cRLSign without constraints", Signer::Ca, -1, "cRLSign", cv5::platform::kStoreCa},
        {"end entity", Signer::Ca, -1, "digitalSignature", cv5::platform::kStoreAddressBook},
        {"nothing at all", Signer::Ca, -1, "", cv5::platform::kStoreAddressBook},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv5test::CertSpec spec;
        spec.key = key.get();
        // Own leaves issuerKey null, so makeCertificate copies the subject name and self-signs.
        // OwnKeyOtherIssuerName signs with the own key under "Test Issuer CA". CaUnderOwnName
        // signs with the CA key under the subject's own CN.
        switch (c.signer) {
        case Signer::Own:
            spec.issuerKey = nullptr;
            break;
        case Signer::OwnKeyOtherIssuerName:
            spec.issuerKey = key.get();
            break;
        case Signer::CaUnderOwnName:
            spec.issuerKey = ca.get();
            spec.issuerCn = spec.cn;
            break;
        case Signer::Ca:
            spec.issuerKey = ca.get();
            break;
        }
        spec.basicConstraintsCa = c.bc;
        spec.keyUsage = c.usage;
        auto ctx = cv5::platform::CertContext::fromDer(cv5test::makeCertificate(spec));
        ASSERT_TRUE(ctx);
        EXPECT_EQ(storeByCertificate(*ctx), c.store);
    }
}

// Only signing-only usages (digitalSignature or nonRepudiation alone) give 2. Any encipherment
// bit, keyCertSign, or no key usage at all gives 1.
TEST(KeySpec, ByKeyUsage) {
    auto key = cv5test::makeKey();
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"", 1},
        {"keyEncipherment", 1},
        {"digitalSignature,keyEncipherment", 1},
        {"dataEncipherment", 1},
        {"digitalSignature", 2},
        {"nonRepudiation", 2},
        {"keyCertSign", 1},
    };
    for (const auto& [usage, spec] : cases) {
        SCOPED_TRACE(usage);
        cv5test::CertSpec s;
        s.key = key.get();
        s.keyUsage = usage;
        auto ctx = cv5::platform::CertContext::fromDer(cv5test::makeCertificate(s));
        ASSERT_TRUE(ctx);
        EXPECT_EQ(keySpecByKeyUsage(*ctx), spec);
    }
}

// The slot goes in the high 16 bits and the code in the low 16: (3, 0x10D) packs to 0x0003010D.
// Larger values are cut to 16 bits, e.g. slot 0x12345 reads back as 0x2345.
TEST(TokenEvents, WParamPacking) {
    EXPECT_EQ(packTokenEventWParam(3, 0x10D), 0x0003010Du);
    EXPECT_EQ(tokenEventSlot(packTokenEventWParam(0x12345, 2)), 0x2345u); // the message word keeps 16 bits
    EXPECT_EQ(tokenEventCode(packTokenEventWParam(1, 0x1FFFF)), 0xFFFFu);
}

// Codes 1 and 2 are insertion and removal, 3 to 5 are object events, and 0x100 to 0x10E are
// notices that switch the busy indication, except 0x102. For 0x103 to 0x105 the param picks a kind
// text; params outside the table's 1 to 3 give no notice. Four of the notices also unregister
// certificates, and 0x102, 0x10F and 0 are ignored.
TEST(TokenEvents, ActionTable) {
    using R = TokenEventRoute;
    using B = BusyChange;
    struct Case {
        std::uint32_t code, param;
        R route;
        B busy;
        int notice, kind;
        bool unregister;
    };
    const Case cases[] = {
        {1, 0, R::Insertion, B::None, 0, 0, false},
        {2, 0, R::Removal, B::None, 0, 0, false},
        {3, 7, R::ObjectEvent, B::None, 0, 0, false},
        {4, 7, R::ObjectEvent, B::None, 0, 0, false},
        {5, 7, R::ObjectEvent, B::None, 0, 0, false},
        {0x100, 0, R::Notice, B::On, 0, 0, false},
        {0x101, 0, R::Notice, B::Off, 0, 0, false},
        {0x102, 0, R::Ignored, B::None, 0, 0, false},
        {0x103, 1, R::Notice, B::On, 10005, 10004, false},
        {0x103, 2, R::Notice, B::On, 10005, 10002, false},
        {0x104, 3, R::Notice, B::Off, 10006, 10003, false},
        {0x105, 1, R::Notice, B::Off, 10007, 10004, false},
        {0x103, 4, R::Notice, B::On, 0, 0, false},
        {0x104, 0, R::Notice, B::Off, 0, 0, false},
        {0x106, 0, R::Notice, B::On, 10008, 0, false},
        {0x107, 0, R::Notice, B::Off, 10009, 0, false},
        {0x108, 0, R::Notice, B::Off, 10010, 0, false},
        {0x109, 0, R::Notice, B::On, 10011, 0, false},
        {0x10A, 0, R::Notice, B::Off, 10012, 0, true},
        {0x10B, 0, R::Notice, B::Off, 10013, 0, true},
        {0x10C, 0, R::Notice, B::On, 10014, 0, false},
        {0x10D, 0, R::Notice, B::Off, 10015, 0, true},
        {0x10E, 0, R::Notice, B::Off, 10016, 0, true},
        {0x10F, 0, R::Ignored, B::None, 0, 0, false},
        {0, 0, R::Ignored, B::None, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << " param " << c.param);
        const auto a = tokenEventAction(c.code, c.param);
        EXPECT_EQ(a.route, c.route);
        EXPECT_EQ(a.busy, c.busy);
        EXPECT_EQ(a.noticeTextId, c.notice);
        EXPECT_EQ(a.kindTextId, c.kind);
        EXPECT_EQ(a.unregisterCertificates, c.unregister);
        // Every notice id the table uses must have a non-empty default text.
        if (c.notice) {
            EXPECT_STRNE(tokenEventDefaultText(c.notice), "");
        }
    }
    // Ending rows show their notice before the busy indication goes.
    EXPECT_TRUE(tokenEventAction(0x107, 0).noticeBeforeBusy);
    // Not every row that turns busy off shows its notice first: 0x104 with param 1 does not.
    EXPECT_FALSE(tokenEventAction(0x104, 1).noticeBeforeBusy);
}
