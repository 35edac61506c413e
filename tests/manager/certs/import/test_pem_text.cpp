/*
 * Tests normalizePemText, which turns PEM or bare base64 text into one CERTIFICATE block with CRLF
 * line ends and the base64 body rewrapped at 64 characters. It also tests looksLikeDer, which
 * judges from the first bytes whether data is DER. The parameterised cases compare the whole
 * output with kHead + body + kTail.
 */
#include <gtest/gtest.h>

#include "manager/certs/import/pem_text.h"

using namespace cv5::manager;

using cv5::manager::import::looksLikeDer;
using cv5::manager::import::normalizePemText;

namespace {

// Every expected output uses this CERTIFICATE header with CRLF, including input that had another
// label or no markers at all.
const std::string kHead = "-----BEGIN CERTIFICATE-----\r\n";
const std::string kTail = "\r\n-----END CERTIFICATE-----";

struct PemCase {
    const char* name;
    std::string input;
    std::string body; // expected text between header and footer
};

class NormalisePem : public ::testing::TestWithParam<PemCase> {};

TEST_P(NormalisePem, KeepsTheBase64BetweenTheMarkers) {
    EXPECT_EQ(normalizePemText(GetParam().input), kHead + GetParam().body + kTail);
}

// With 70 characters the body becomes 64 characters, CRLF and the remaining 6.
const std::string k70(70, 'A');

// The last argument names each case after its name field, so a failure reads like
// Cases/NormalisePem.KeepsTheBase64BetweenTheMarkers/crlf. Words such as BEGINNING or THE END are
// not taken as markers, and "BEGIN" without dashes stays in the body as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalisePem,
    ::testing::Values(
        PemCase{"plain", "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n", "MIIBAAAA"},
        PemCase{"crlf", "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n", "MIIB"},
        PemCase{"surroundingText",
                "Subject: x\nnotes\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\nbye\n",
                "MIIB"},
        PemCase{"bareBase64", "MIIB\nAAAA\n", "MIIBAAAA"},
        PemCase{
            "wordsAroundContainBeginAndEnd",
            "BEGINNING of the notes\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\nTHE END\n",
            "MIIB"},
        PemCase{"otherLabel", "-----BEGIN X509 CERTIFICATE-----\nMIIB\n-----END X509 CERTIFICATE-----",
                "MIIB"},
        PemCase{"rewrapsAt64", k70, std::string(64, 'A') + "\r\n" + std::string(6, 'A')},
        PemCase{"exactly64HasNoEmptyLine", std::string(64, 'B'), std::string(64, 'B')},
        PemCase{"beginWithoutDashesKeepsText", "BEGIN MIIB", "BEGIN MIIB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalisePem, BreaksEverySixtyFourCharacters) {
    // 200 = 3 × 64 + 8. Each line of 64 plus its two-byte CRLF moves the next break on by 66,
    // giving breaks at 64, 130 and 196. The last 8 characters get no break after them.
    const std::string out = normalizePemText(std::string(200, 'Q'));
    // Line breaks at 64, 130 and 196 of the body.
    const std::string body = out.substr(kHead.size(), out.size() - kHead.size() - kTail.size());
    EXPECT_EQ(body.find("\r\n"), 64u);
    EXPECT_EQ(body.find("\r\n", 66), 130u);
    EXPECT_EQ(body.find("\r\n", 132), 196u);
    EXPECT_EQ(body.find("\r\n", 198), std::string::npos);
}

TEST(DerDetection, NeedsSequenceWithTwoLengthBytes) {
    // 0x30 is the DER SEQUENCE tag, and 0x82 says that two length bytes follow. The 0x81 form with
    // one length byte is refused, as is PEM text and input too short to hold the header.
    const unsigned char der[] = {0x30, 0x82, 0x03};
    const unsigned char shortDer[] = {0x30, 0x81, 0xd2};
    const unsigned char pem[] = {'-', '-', '-'};
    EXPECT_TRUE(looksLikeDer(der, 3));
    EXPECT_FALSE(looksLikeDer(shortDer, 3));
    EXPECT_FALSE(looksLikeDer(pem, 3));
    EXPECT_FALSE(looksLikeDer(der, 1));
}

} // namespace
