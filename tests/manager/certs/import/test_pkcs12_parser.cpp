/*
 * Checks the PKCS#12 import parser against a corpus of files written by several producers. Each
 * parameterised case loads a DER file and derives the password byte forms from the typed text. It
 * then expects parsePkcs12WithAny either to yield a key together with the certificate that matches
 * it, or to fail and leave both empty. Separate tests cover a structure without a key, a null
 * structure, and the byte forms Pkcs12Password produces for ASCII text, text inside the Latin-1
 * range and text outside it.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <openssl/x509.h>

#include "cert_factory.h"
#include "corpus.h"
#include "manager/certs/import/pkcs12_parser.h"
#include "manager/certs/import/pkcs12_password.h"

using namespace cv5::manager;

namespace {

using namespace cv5::manager::import;

// Returns null when the corpus file cannot be opened, and d2i_PKCS12_fp also yields null when the
// bytes do not decode, so every caller asserts on the result. The file is closed right after
// decoding because the returned structure no longer reads from it.
Pkcs12Ptr load(const std::string& name) {
    std::FILE* f = std::fopen(cv5test::corpusFile(name).c_str(), "rb");
    if (!f)
        return nullptr;
    Pkcs12Ptr p12(d2i_PKCS12_fp(f, nullptr));
    std::fclose(f);
    return p12;
}

// One corpus row: the file, the typed password and the expected outcome. For a success it also
// gives the key type, the subject CN and the count of extra certificates. The defaults describe
// the common RSA leaf with no chain.
struct ParseCase {
    const char* file;
    std::u16string password;
    bool ok;
    int keyType = EVP_PKEY_RSA;
    const char* cn = "Import Test One";
    std::size_t others = 0;
};

// Gives gtest a readable parameter in failure output, the file name, instead of a byte dump of the
// struct.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.file;
}

class ParseCorpus : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCorpus, FindsKeyAndItsCertificate) {
    const ParseCase& c = GetParam();
    Pkcs12Ptr p12 = load(c.file);
    ASSERT_TRUE(p12) << c.file;
    Pkcs12Contents out;
    // The typed text may yield more than one byte encoding, and all of them are handed over so a
    // file protected under either encoding opens.
    const bool ok = parsePkcs12WithAny(p12.get(), Pkcs12Password::fromText(c.password).forms(), out);
    ASSERT_EQ(ok, c.ok);
    // A refusal must leave neither a key nor a certificate in out, so a wrong password never hands
    // back a partial result.
    if (!ok) {
        EXPECT_FALSE(out.key);
        EXPECT_FALSE(out.cert);
        return;
    }
    ASSERT_TRUE(out.key);
    ASSERT_TRUE(out.cert);
    EXPECT_EQ(EVP_PKEY_get_base_id(out.key.get()), c.keyType);
    EXPECT_EQ(cv5test::commonName(out.cert.get()), c.cn);
    EXPECT_EQ(out.others.size(), c.others);
    // The certificate found is the one of the key.
    EXPECT_EQ(X509_check_private_key(out.cert.get(), out.key.get()), 1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Producers, ParseCorpus,
    ::testing::Values(
        ParseCase{"ossl_default.p12", u"secret", true},      // PBES2 AES-256, SHA-256 MAC
        ParseCase{"ossl_legacy.p12", u"secret", true},       // RC2-40 and 3DES, SHA-1 MAC
        ParseCase{"ossl_legacy_nomac.p12", u"secret", true},
        ParseCase{"ossl_nomac.p12", u"secret", true},
        ParseCase{"ossl_3des.p12", u"secret", true},
        ParseCase{"ossl_rc4.p12", u"secret", true},
        ParseCase{"ossl_pbes2_des.p12", u"secret", true},    // PBES2 with single DES
        ParseCase{"ossl_plain.p12", u"secret", true},        // key bag, not shrouded
        ParseCase{"ossl_plain_nomac.p12", u"", true},
        ParseCase{"ossl_empty.p12", u"", true},
        ParseCase{"ossl_ca.p12", u"secret", true, EVP_PKEY_RSA, "Import Test Leaf", 1},
        ParseCase{"ossl_utf8pw.p12", u"пароль", true},
        ParseCase{"ossl_latin1pw.p12", u"pässwörd", true},
        ParseCase{"ossl_ec.p12", u"secret", true, EVP_PKEY_EC, "Import Test EC"},
        ParseCase{"ossl_dsa.p12", u"secret", true, EVP_PKEY_DSA, "Import Test DSA"},
        ParseCase{"certtool_default.p12", u"secret", true},
        ParseCase{"certtool_3des.p12", u"secret", true},
        ParseCase{"certtool_rc2.p12", u"secret", true},
        ParseCase{"certtool_null.p12", u"", true},            // no password at all
        ParseCase{"certtool_empty.p12", u"", true},           // the empty password
        ParseCase{"keytool_default.p12", u"secret123", true, EVP_PKEY_RSA, "Import Test Keytool"},
        ParseCase{"keytool_legacy.p12", u"secret123", true, EVP_PKEY_RSA, "Import Test Keytool"},
        ParseCase{"ossl_default.p12", u"wrong", false},
        ParseCase{"ossl_default.p12", u"", false},
        ParseCase{"ossl_empty.p12", u"secret", false},
        ParseCase{"ossl_nomac.p12", u"wrong", false},
        ParseCase{"ossl_legacy.p12", u"Secret", false},
        ParseCase{"ossl_utf8pw.p12", u"пapоль", false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
        // Test names must be identifiers, so dots become underscores. The index keeps names unique
        // because one file appears with several passwords, for example the wrong-password row for
        // ossl_default.p12 becomes "ossl_default_p12_refused_22".
        std::string n = info.param.file;
        for (char& ch : n) {
            if (ch == '.')
                ch = '_';
        }
        return n + (info.param.ok ? "" : "_refused") + "_" + std::to_string(info.index);
    });
// clang-format on

TEST(ParsePkcs12, CertificateWithoutKeyYieldsNoKey) {
    Pkcs12Ptr p12 = load("ossl_nokey.p12");
    ASSERT_TRUE(p12);
    Pkcs12Contents out;
    // Parsing still succeeds when the file holds a certificate but no key; only the key stays
    // empty. The 6 is the byte length of "secret".
    ASSERT_TRUE(ParsePkcs12(p12.get(), "secret", 6, out));
    EXPECT_FALSE(out.key);
}

TEST(ParsePkcs12, NullStructureFails) {
    Pkcs12Contents out;
    // A null structure must fail even with an empty password, before any decryption is attempted.
    EXPECT_FALSE(ParsePkcs12(nullptr, "", 0, out));
}

TEST(Pkcs12Password, FormsOfTypedText) {
    // Empty text yields no forms at all, so the parser is handed nothing to try.
    EXPECT_TRUE(Pkcs12Password::fromText(u"").empty());
    auto ascii = Pkcs12Password::fromText(u"secret");
    ASSERT_EQ(ascii.forms().size(), 1u);
    EXPECT_EQ(std::string(ascii.forms()[0].begin(), ascii.forms()[0].end()), "secret");
    // U+00E4 gives two forms in a fixed order: the UTF-8 bytes first, then the single Latin-1
    // byte. U+043F below lies outside Latin-1 and so has only its UTF-8 form.
    auto latin = Pkcs12Password::fromText(u"\u00e4");
    ASSERT_EQ(latin.forms().size(), 2u);
    EXPECT_EQ(latin.forms()[0], (SecureBytes{0xC3, 0xA4}));
    EXPECT_EQ(latin.forms()[1], (SecureBytes{0xE4}));
    auto cyrillic = Pkcs12Password::fromText(u"\u043f");
    ASSERT_EQ(cyrillic.forms().size(), 1u);
    EXPECT_EQ(cyrillic.forms()[0], (SecureBytes{0xD0, 0xBF}));
}

} // namespace
