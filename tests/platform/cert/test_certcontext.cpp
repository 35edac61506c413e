/*
 * Tests CertContext, the decoder of a single DER certificate, on certificates that makeCert builds
 * from a CertSpec and on one real system root. The tests cover what fromDer refuses, how the
 * display name is chosen, the validity period, key usage and basic constraints, the self-signed
 * test and the fields shown in a viewer. summaryFromDer, a lighter reading of the same bytes, is
 * held to the full decode: it must accept and refuse the same input, give the same times, and give
 * the same display name or ask for the full context.
 */
#include "platform/cert/certcontext.h"

#include "cert_factory.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

using cv5::platform::CertContext;
using cv5test::CertSpec;
using cv5test::makeCert;

namespace {

// Turns a decode failure into a non-fatal failure and returns a default certificate instead, so
// the caller never dereferences an empty optional and the rest of the test still runs.
CertContext decode(const std::vector<uint8_t>& der) {
    auto ctx = CertContext::fromDer(der);
    if (!ctx) {
        ADD_FAILURE() << "certificate did not decode";
        return *CertContext::fromDer(makeCert({}));
    }
    return *ctx;
}

} // namespace

// One byte too many, one too few, a well-formed but too short sequence, and no bytes at all must
// each be refused.
TEST(CertContext, RejectsWhatIsNotExactlyOneCertificate) {
    const auto der = makeCert({});
    ASSERT_TRUE(CertContext::fromDer(der));

    auto trailing = der;
    trailing.push_back(0);
    auto truncated = der;
    truncated.pop_back();
    const std::vector<uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x01};
    for (const auto& bytes : {trailing, truncated, garbage, std::vector<uint8_t>{}})
        EXPECT_FALSE(CertContext::fromDer(bytes)) << bytes.size() << " bytes";
}

// what labels the case and names the instance; subject and extensions go into the CertSpec in the
// order given.
struct NameCase {
    const char* what;
    cv5test::NameParts subject;
    std::vector<std::pair<std::string, std::string>> extensions;
    std::string expected;
};

// Lets gtest print a failing case by its label instead of as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.what;
}

class DisplayName : public ::testing::TestWithParam<NameCase> {};

// Per the cases, CN beats every other attribute and OU beats O. An O, or an e-mail from the
// subject or the alternative name, beats the first attribute, which is used only when none of
// these is present. A missing subject gives an empty name.
TEST_P(DisplayName, FollowsTheWindowsOrder) {
    const NameCase& c = GetParam();
    CertSpec spec;
    spec.subject = c.subject;
    spec.extensions = c.extensions;
    EXPECT_EQ(decode(makeCert(spec)).simpleDisplayName(), c.expected);
}

// 64 characters, the longest common name the standard allows.
const std::string kLongUtf8 = "Überprüfungsbehörde Größenordnung – Владимир Длинноимённый Ζωή";

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayName,
    ::testing::Values(
        NameCase{"cn wins", {{"C", "DE"}, {"O", "Org"}, {"OU", "Unit"}, {"CN", "Common"}}, {}, "Common"},
        NameCase{"first cn", {{"CN", "One"}, {"CN", "Two"}}, {}, "One"},
        NameCase{"ou before o", {{"O", "Org"}, {"OU", "Unit"}}, {}, "Unit"},
        NameCase{"only o", {{"C", "FR"}, {"O", "Org"}}, {}, "Org"},
        NameCase{"only e-mail", {{"C", "FR"}, {"emailAddress", "a@example.org"}}, {}, "a@example.org"},
        NameCase{
            "alt name e-mail", {{"C", "FR"}}, {{"subjectAltName", "email:b@example.org"}}, "b@example.org"},
        NameCase{"first attribute", {{"C", "FR"}, {"L", "Paris"}}, {}, "FR"},
        NameCase{"utf-8", {{"CN", kLongUtf8}}, {}, kLongUtf8}, NameCase{"empty name", {}, {}, ""}),
    [](const auto& info) {
        // gtest allows only letters, digits and underscores in instance names, so every other
        // character becomes '_': "only e-mail" gives only_e_mail. The cast keeps isalnum defined
        // for bytes above 127.
        std::string n = info.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// timeValidity returns -1 before notBefore, 0 on either boundary or between them, and 1 after
// notAfter.
TEST(CertContext, TimeValidityAroundThePeriod) {
    const std::time_t start = 1700000000, end = 1800000000;
    CertSpec spec;
    spec.notBefore = start;
    spec.notAfter = end;
    auto ctx = decode(makeCert(spec));
    using clock = std::chrono::system_clock;
    EXPECT_EQ(ctx.notBefore(), start);
    EXPECT_EQ(ctx.notAfter(), end);
    EXPECT_EQ(ctx.timeValidity(clock::from_time_t(start - 1)), -1);
    EXPECT_EQ(ctx.timeValidity(clock::from_time_t(start)), 0);
    EXPECT_EQ(ctx.timeValidity(clock::from_time_t(end)), 0);
    EXPECT_EQ(ctx.timeValidity(clock::from_time_t(end + 1)), 1);
}

TEST(CertContext, KeyUsageAndBasicConstraints) {
    CertSpec ca;
    ca.extensions = {{"basicConstraints", "critical,CA:TRUE,pathlen:2"},
                     {"keyUsage", "critical,keyCertSign,cRLSign,decipherOnly"}};
    auto caCtx = decode(makeCert(ca));
    EXPECT_TRUE(caCtx.basicConstraints().present);
    EXPECT_TRUE(caCtx.basicConstraints().isCa);
    EXPECT_EQ(caCtx.basicConstraints().pathLength, 2);
    ASSERT_TRUE(caCtx.keyUsage());
    EXPECT_EQ(*caCtx.keyUsage(), 0x8006); // keyCertSign 0x04, cRLSign 0x02, decipherOnly in the second byte
    // intendedKeyUsage keeps only the first byte, so 0x8006 gives 0x06 and decipherOnly is
    // dropped.
    EXPECT_EQ(caCtx.intendedKeyUsage(), 0x06);

    CertSpec leaf;
    leaf.extensions = {{"basicConstraints", "CA:FALSE"}, {"keyUsage", "digitalSignature,keyEncipherment"}};
    auto leafCtx = decode(makeCert(leaf));
    EXPECT_TRUE(leafCtx.basicConstraints().present);
    EXPECT_FALSE(leafCtx.basicConstraints().isCa);
    // digitalSignature 0x80 and keyEncipherment 0x20 give 0xA0; CA:FALSE still counts as present.
    EXPECT_EQ(leafCtx.intendedKeyUsage(), 0xA0);

    // Without extensions the constraints are absent, keyUsage is an empty optional and the
    // intended usage is 0.
    auto bare = decode(makeCert({}));
    EXPECT_FALSE(bare.basicConstraints().present);
    EXPECT_FALSE(bare.keyUsage());
    EXPECT_EQ(bare.intendedKeyUsage(), 0);
}

TEST(CertContext, SelfSignedNeedsEqualNamesAndItsOwnSignature) {
    // A default CertSpec gives a self-signed certificate; a different issuer name alone is enough
    // to say no.
    EXPECT_TRUE(decode(makeCert({})).isSelfSigned());

    CertSpec issued;
    issued.issuer = {{"CN", "Some CA"}};
    EXPECT_FALSE(decode(makeCert(issued)).isSelfSigned());

    // Same name in both places but signed by another key.
    CertSpec lookalike;
    lookalike.subject = {{"CN", "Twin"}};
    lookalike.issuer = {{"CN", "Twin"}};
    auto twin = decode(makeCert(lookalike));
    // With the names equal byte for byte, the false result below can only come from the signature
    // check.
    EXPECT_EQ(twin.subjectDer(), twin.issuerDer());
    EXPECT_FALSE(twin.isSelfSigned());
}

// subjectText lists the name parts from last to first and escapes a comma inside a value with a
// backslash. The signature algorithm and the key type are read separately: here an ECDSA signature
// covers an RSA subject key of 2048 bits.
TEST(CertContext, FieldsForTheViewer) {
    CertSpec spec;
    spec.subject = {{"C", "DE"}, {"O", "Firma, GmbH"}, {"CN", "Jürgen"}};
    spec.issuer = {{"CN", "Issuing CA"}};
    spec.serial = 0x1234ABCD;
    spec.rsa = true;
    spec.extensions = {{"subjectAltName", "DNS:example.org,email:j@example.org"},
                       {"extendedKeyUsage", "clientAuth"}};
    auto ctx = decode(makeCert(spec));
    EXPECT_EQ(ctx.version(), 3);
    EXPECT_EQ(ctx.serialHex(), "1234ABCD");
    EXPECT_EQ(ctx.signatureAlgorithm(), "ecdsa-with-SHA256");
    EXPECT_EQ(ctx.publicKeyType(), "RSA");
    EXPECT_EQ(ctx.publicKeyBits(), 2048);
    EXPECT_EQ(ctx.subjectText(), "CN=Jürgen,O=Firma\\, GmbH,C=DE");
    EXPECT_EQ(ctx.issuerText(), "CN=Issuing CA");
    EXPECT_EQ(ctx.issuerDisplayName(), "Issuing CA");

    // Extensions come in certificate order. The alternative name's entries are joined with ", ",
    // and a known extended usage is shown by its descriptive name.
    auto ext = ctx.extensions();
    ASSERT_EQ(ext.size(), 2u);
    EXPECT_EQ(ext[0].oid, "2.5.29.17");
    EXPECT_EQ(ext[0].name, "X509v3 Subject Alternative Name");
    EXPECT_EQ(ext[0].value, "DNS:example.org, email:j@example.org");
    EXPECT_EQ(ext[1].value, "TLS Web Client Authentication");
    EXPECT_EQ(ctx.sha1Thumbprint().size(), 20u);
    EXPECT_EQ(ctx.sha256Thumbprint().size(), 32u);
    EXPECT_EQ(CertContext::toHex(std::vector<uint8_t>{0x0A, 0xFF}, ':'), "0A:FF");
}

// An OID with no known name keeps its dotted form as the name, and its raw content is shown as
// spaced upper-case hex: DER:01:02:A0 gives 01 02 A0.
TEST(CertContext, UnknownExtensionIsShownAsHex) {
    CertSpec spec;
    spec.extensions = {{"1.2.3.4.5", "DER:01:02:A0"}};
    auto ext = decode(makeCert(spec)).extensions();
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(ext[0].name, "1.2.3.4.5");
    EXPECT_EQ(ext[0].value, "01 02 A0");
}

// A real root from the system bundle, checked against the openssl tool's own reading.
TEST(CertContext, SystemRootMatchesTheOpensslTool) {
    // The first .pem file in directory order is used; the test is skipped when the folder is
    // missing or holds none.
    const std::filesystem::path dir = "/etc/ssl/certs";
    std::filesystem::path pem;
    if (std::filesystem::exists(dir)) {
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().extension() == ".pem") {
                pem = entry.path();
                break;
            }
        }
    }
    if (pem.empty())
        GTEST_SKIP() << "no system CA certificates";

    FILE* f = std::fopen(pem.c_str(), "r");
    ASSERT_TRUE(f);
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_TRUE(x);
    unsigned char* out = nullptr;
    // With out set to null, i2d_X509 allocates the buffer itself, so the buffer is released with
    // OPENSSL_free.
    int len = i2d_X509(x, &out);
    std::vector<uint8_t> der(out, out + len);
    OPENSSL_free(out);
    X509_free(x);

    auto ctx = decode(der);
    // The tool prints a label, '=', and the colon-separated hex of the SHA-1 digest. The part
    // after '=', with line endings removed, must equal toHex with ':'.
    std::string cmd = "openssl x509 -noout -fingerprint -sha1 -in '" + pem.string() + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        GTEST_SKIP() << "openssl tool not available";
    char line[256] = {};
    bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    if (!got)
        GTEST_SKIP() << "openssl tool gave nothing";
    std::string text = line;
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    EXPECT_EQ(CertContext::toHex(ctx.sha1Thumbprint(), ':'), text);
    // For a real root, isSelfSigned must agree with plain name equality.
    EXPECT_EQ(ctx.isSelfSigned(), ctx.subjectDer() == ctx.issuerDer()) << pem;
    EXPECT_FALSE(ctx.simpleDisplayName().empty());
}

// The summary either gives the same display name as the full decode, or leaves it empty and sets
// fullContextNeeded. In that case the full decode must still give the expected name.
TEST_P(DisplayName, SummaryGivesTheSameNameOrAsksForTheContext) {
    const NameCase& c = GetParam();
    CertSpec spec;
    spec.subject = c.subject;
    spec.extensions = c.extensions;
    const auto der = makeCert(spec);
    const auto summary = CertContext::summaryFromDer(der);
    ASSERT_TRUE(summary);
    if (summary->fullContextNeeded) {
        EXPECT_EQ(summary->displayName, "");
        EXPECT_EQ(decode(der).simpleDisplayName(), c.expected);
    } else {
        EXPECT_EQ(summary->displayName, c.expected);
    }
}

namespace {

// der with the first occurrence of from replaced by to (same length); empty when from is absent.
std::vector<uint8_t> patched(std::vector<uint8_t> der, const std::vector<uint8_t>& from,
                             const std::vector<uint8_t>& to) {
    // Only to.size() bytes starting at the match are overwritten, and the vector keeps its length.
    auto at = std::search(der.begin(), der.end(), from.begin(), from.end());
    if (at == der.end())
        return {};
    std::copy(to.begin(), to.end(), at);
    return der;
}

} // namespace

// The summary is read by a lighter decoder; it must refuse exactly what the full decode refuses.
TEST(CertContext, SummaryRefusesWhatTheContextRefuses) {
    CertSpec withExtension;
    withExtension.extensions = {{"basicConstraints", "critical,CA:TRUE"}};
    const auto der = makeCert(withExtension);
    // Byte runs searched for in der; each patched case below overwrites one of them with bytes of
    // its own, as its label says.
    const std::vector<uint8_t> v3{0xA0, 0x03, 0x02, 0x01, 0x02};
    const std::vector<uint8_t> ecKey{0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    auto trailing = der;
    trailing.push_back(0);
    auto truncated = der;
    truncated.pop_back();
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"good", der},
        {"trailing byte", trailing},
        {"truncated", truncated},
        {"not a certificate", {0x30, 0x03, 0x02, 0x01, 0x01}},
        {"empty", {}},
        {"version 6", patched(der, v3, {0xA0, 0x03, 0x02, 0x01, 0x05})},
        {"version 1 with extensions", patched(der, v3, {0xA0, 0x03, 0x02, 0x01, 0x00})},
        {"version 2 with extensions", patched(der, v3, {0xA0, 0x03, 0x02, 0x01, 0x01})},
        {"unknown key algorithm",
         patched(der, ecKey, {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x7F})},
        {"broken validity time", patched(der, {0x17, 0x0D}, {0x17, 0x0D, 'X', 'X'})},
    };
    // patched returns empty when its pattern is absent, and only the case meant to be empty may
    // be.
    for (const auto& c : cases) {
        if (c.bytes.empty() && std::string(c.what) != "empty") {
            ADD_FAILURE() << c.what << ": pattern not found";
            continue;
        }
        // The summary must succeed exactly when the full decode does, and when both succeed their
        // validity times must match.
        const bool full = CertContext::fromDer(c.bytes).has_value();
        const auto summary = CertContext::summaryFromDer(c.bytes);
        EXPECT_EQ(summary.has_value(), full) << c.what;
        if (summary && full) {
            const auto ctx = decode(c.bytes);
            EXPECT_EQ(summary->notBefore, ctx.notBefore()) << c.what;
            EXPECT_EQ(summary->notAfter, ctx.notAfter()) << c.what;
        }
    }
}

// The summary's timeValidity follows the same -1, 0, 1 scheme as the full context, with notBefore
// itself counting as valid.
TEST(CertContext, SummaryTimeValidityAroundThePeriod) {
    const std::time_t start = 1700000000, end = 1800000000;
    CertSpec spec;
    spec.notBefore = start;
    spec.notAfter = end;
    const auto summary = CertContext::summaryFromDer(makeCert(spec));
    ASSERT_TRUE(summary);
    using clock = std::chrono::system_clock;
    EXPECT_EQ(summary->timeValidity(clock::from_time_t(start - 1)), -1);
    EXPECT_EQ(summary->timeValidity(clock::from_time_t(start)), 0);
    EXPECT_EQ(summary->timeValidity(clock::from_time_t(end + 1)), 1);
}
