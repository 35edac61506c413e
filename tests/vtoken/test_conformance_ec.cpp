// EC keys against any module: key pairs on P-224, P-256, P-384 and P-521 and ECDSA signatures
// that OpenSSL verifies from the public point alone.
#include <gmock/gmock.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include "conformance.h"

namespace cv5test {
namespace {

// Each of these four is passed as CKA_EC_PARAMS, and GeneratedPairsSignWhatOpenSslVerifies expects
// both keys of a pair to report the very same bytes back.
const Bytes kP256{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const Bytes kP384{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
const Bytes kP224{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x21};
const Bytes kP521{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};

// The uncompressed point inside CKA_EC_POINT's DER OCTET STRING (short or long length form).
Bytes pointIn(const Bytes& ecPoint) {
    // A second byte of 0x81 marks the long length form, which adds one length byte. P-521's
    // 133-byte point arrives as 0x04 0x81 0x85 followed by the point, so the header is 3. P-256's
    // 65-byte point arrives as 0x04 0x41 followed by the point, so the header is 2.
    const size_t header = ecPoint.size() > 2 && ecPoint[1] == 0x81 ? 3 : 2;
    // The result is empty when nothing follows the header or the tag is not OCTET STRING. The
    // length byte itself is not compared with the remaining size.
    if (ecPoint.size() <= header || ecPoint[0] != 0x04)
        return {};
    return Bytes(ecPoint.begin() + static_cast<long>(header), ecPoint.end());
}

// The buffer is sized for the largest digest and then cut to what the call wrote, for example 32
// bytes for SHA256 and 48 for SHA384.
Bytes digest(const char* name, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

// OpenSSL's verdict on an r||s signature over hash by the public point (DER OCTET STRING).
bool opensslVerifies(const char* curve, const Bytes& ecPoint, const Bytes& hash, const Bytes& rs) {
    const Bytes point = pointIn(ecPoint);
    if (point.empty())
        return false;
    // The public key is built from the curve name and the bare point alone, so the check depends
    // on nothing the module keeps besides CKA_EC_POINT.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    // If the key cannot be built, ok stays false and vctx is left null, so the verify steps below
    // short-circuit. Every object is still freed at the end.
    bool ok =
        EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The module signs as r||s with equal halves, for example 32+32 bytes on P-256. The halves
    // become BIGNUMs owned by sig and are re-encoded as the DER ECDSA-Sig-Value that
    // EVP_PKEY_verify expects.
    const int half = static_cast<int>(rs.size() / 2);
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), half, nullptr), BN_bin2bn(rs.data() + half, half, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    EVP_PKEY_CTX* vctx = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    // No digest is set on vctx, so hash is taken as the already computed digest.
    ok = ok && EVP_PKEY_verify_init(vctx) > 0 &&
         EVP_PKEY_verify(vctx, der, static_cast<size_t>(derLen), hash.data(), hash.size()) == 1;
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_CTX_free(vctx);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return ok;
}

class EcKeys : public Conformance {
protected:
    // With an empty curve the public template is passed with count 0, which is how
    // TemplatesAndKeyTypesAreChecked provokes CKR_TEMPLATE_INCOMPLETE. CKA_DERIVE is not requested
    // here, so the ECDH tests set it on the private keys afterwards.
    CK_RV generate(CK_SESSION_HANDLE s, const Bytes& curve, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
        CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pubT[] = {{CKA_EC_PARAMS, const_cast<uint8_t*>(curve.data()), curve.size()},
                               {CKA_VERIFY, &yes, 1}};
        CK_ATTRIBUTE privT[] = {{CKA_SIGN, &yes, 1}, {CKA_SENSITIVE, &yes, 1}};
        return f()->C_GenerateKeyPair(s, &gen, pubT, curve.empty() ? 0 : 2, privT, 2, pub, priv);
    }
    // CKM_ECDH1_DERIVE with the peer's point as given, into an extractable secret of len bytes.
    CK_RV agree(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE priv, Bytes point, CK_KEY_TYPE type, CK_ULONG len,
                CK_OBJECT_HANDLE* out) {
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        // CKD_NULL with no shared data yields the raw agreed value. point is taken by value, so
        // its buffer stays alive for the whole C_DeriveKey call.
        CK_ECDH1_DERIVE_PARAMS p{CKD_NULL, 0, nullptr, point.size(), point.data()};
        CK_MECHANISM m{CKM_ECDH1_DERIVE, &p, sizeof p};
        // CKA_SENSITIVE false and CKA_EXTRACTABLE true let the tests read CKA_VALUE and compare
        // the two sides' secrets.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_SENSITIVE, &no, 1},
                            {CKA_EXTRACTABLE, &yes, 1},
                            {CKA_VALUE_LEN, &len, sizeof len}};
        return f()->C_DeriveKey(s, &m, priv, t, 5, out);
    }
};

TEST_P(EcKeys, GeneratedPairsSignWhatOpenSslVerifies) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    const struct {
        const char* curve;
        const Bytes& params;
        // bytes is the field size rounded up to whole bytes (521 bits gives 66). Signatures are
        // 2*bytes long and uncompressed points 2*bytes+1.
        size_t bytes;
    } curves[] = {{"P-224", kP224, 28}, {"P-256", kP256, 32}, {"P-384", kP384, 48}, {"P-521", kP521, 66}};
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const char* hash;
        // CKM_ECDSA signs input as given, so the caller hashes first. The other mechanisms hash
        // data themselves. OpenSSL is always handed the digest matching the mechanism.
        bool hashedByCaller;
    } mechanisms[] = {{CKM_ECDSA, "SHA256", true},
                      {CKM_ECDSA_SHA256, "SHA256", false},
                      {CKM_ECDSA_SHA384, "SHA384", false}};
    const Bytes data = Bytes{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    for (const auto& c : curves) {
        SCOPED_TRACE(c.curve);
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(generate(s, c.params, &pub, &priv), CKR_OK);
        EXPECT_EQ(attr(s, pub, CKA_EC_PARAMS), c.params);
        EXPECT_EQ(attr(s, priv, CKA_EC_PARAMS), c.params);
        const Bytes point = attr(s, pub, CKA_EC_POINT);
        // OCTET STRING; P-521's 133-byte point takes the long length form.
        const Bytes header = 2 * c.bytes + 1 < 0x80 ? Bytes{0x04, uint8_t(2 * c.bytes + 1)}
                                                    : Bytes{0x04, 0x81, uint8_t(2 * c.bytes + 1)};
        ASSERT_EQ(point.size(), header.size() + 2 * c.bytes + 1);
        EXPECT_EQ(Bytes(point.begin(), point.begin() + static_cast<long>(header.size())), header);
        EXPECT_EQ(point[header.size()], 0x04); // uncompressed point
        // The private key was generated on the token with CKA_SENSITIVE set, so it must report
        // both CKA_LOCAL and CKA_ALWAYS_SENSITIVE.
        EXPECT_TRUE(flag(s, priv, CKA_LOCAL));
        EXPECT_TRUE(flag(s, priv, CKA_ALWAYS_SENSITIVE));
        CK_RV rv = CKR_OK;
        // Only the status is checked; reading the private value must be refused.
        attr(s, priv, CKA_VALUE, &rv);
        EXPECT_EQ(rv, CKR_ATTRIBUTE_SENSITIVE);
        for (const auto& m : mechanisms) {
            SCOPED_TRACE(m.mechanism);
            const Bytes hash = digest(m.hash, data);
            const Bytes& input = m.hashedByCaller ? hash : data;
            CK_MECHANISM mech{m.mechanism, nullptr, 0};
            ASSERT_EQ(f()->C_SignInit(s, &mech, priv), CKR_OK);
            CK_ULONG n = 0;
            // A null buffer asks only for the signature length, which must already be the full
            // 2*bytes.
            ASSERT_EQ(f()->C_Sign(s, const_cast<uint8_t*>(input.data()), input.size(), nullptr, &n), CKR_OK);
            EXPECT_EQ(n, 2 * c.bytes);
            Bytes sig(n);
            // A buffer one byte short must fail with CKR_BUFFER_TOO_SMALL without ending the
            // operation, since the next C_Sign call runs without a new C_SignInit.
            CK_ULONG small = n - 1;
            EXPECT_EQ(f()->C_Sign(s, const_cast<uint8_t*>(input.data()), input.size(), sig.data(), &small),
                      CKR_BUFFER_TOO_SMALL);
            ASSERT_EQ(f()->C_Sign(s, const_cast<uint8_t*>(input.data()), input.size(), sig.data(), &n),
                      CKR_OK);
            ASSERT_EQ(n, 2 * c.bytes);
            EXPECT_TRUE(opensslVerifies(c.curve, point, hash, sig));

            // Each C_Verify ends the verify operation whatever its result, so C_VerifyInit is
            // called again before every check.
            ASSERT_EQ(f()->C_VerifyInit(s, &mech, pub), CKR_OK);
            EXPECT_EQ(f()->C_Verify(s, const_cast<uint8_t*>(input.data()), input.size(), sig.data(), n),
                      CKR_OK);
            ASSERT_EQ(f()->C_VerifyInit(s, &mech, pub), CKR_OK);
            EXPECT_EQ(f()->C_Verify(s, const_cast<uint8_t*>(input.data()), input.size(), sig.data(), n - 1),
                      CKR_SIGNATURE_LEN_RANGE);
            // Byte 5 lies inside r on every curve here, so the changed signature must be rejected
            // as invalid rather than as the wrong length.
            sig[5] ^= 1;
            ASSERT_EQ(f()->C_VerifyInit(s, &mech, pub), CKR_OK);
            EXPECT_EQ(f()->C_Verify(s, const_cast<uint8_t*>(input.data()), input.size(), sig.data(), n),
                      CKR_SIGNATURE_INVALID);
        }
    }
}

TEST_P(EcKeys, TemplatesAndKeyTypesAreChecked) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    // The empty curve leaves the public template without CKA_EC_PARAMS.
    EXPECT_EQ(generate(s, {}, &pub, &priv), CKR_TEMPLATE_INCOMPLETE);
    const Bytes secp256k1{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a};
    const CK_RV otherCurve = generate(s, secp256k1, &pub, &priv);
    // The call is made for every module, but only ours() is held to rejecting secp256k1.
    if (ours()) { // a peer may offer more curves
        EXPECT_EQ(otherCurve, CKR_CURVE_NOT_SUPPORTED);
    }
    ASSERT_EQ(generate(s, kP256, &pub, &priv), CKR_OK);
    // The imported key rsa.priv is not an EC key, so ECDSA must refuse it, just as the RSA
    // mechanism must refuse the EC private key.
    auto rsa = importKey(s);
    CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0}, rsaSig{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f()->C_SignInit(s, &ecdsa, rsa.priv), CKR_KEY_TYPE_INCONSISTENT);
    EXPECT_EQ(f()->C_SignInit(s, &rsaSig, priv), CKR_KEY_TYPE_INCONSISTENT);
    // Signing with a public key may be refused either by key function or by key type.
    EXPECT_THAT(f()->C_SignInit(s, &ecdsa, pub),
                ::testing::AnyOf(CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_KEY_TYPE_INCONSISTENT));
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE noSign{CKA_SIGN, &no, 1};
    // Clearing CKA_SIGN after generation must stop any later C_SignInit on that key.
    ASSERT_EQ(f()->C_SetAttributeValue(s, priv, &noSign, 1), CKR_OK);
    EXPECT_EQ(f()->C_SignInit(s, &ecdsa, priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(f()->C_GetMechanismInfo(slot(), CKM_EC_KEY_PAIR_GEN, &info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_GENERATE_KEY_PAIR);
    // Key sizes are compared in bits, and the advertised range must cover P-224 through P-521.
    EXPECT_LE(info.ulMinKeySize, 224u);
    EXPECT_GE(info.ulMaxKeySize, 521u);
}

TEST_P(EcKeys, EcdhGivesBothSidesTheSameSecret) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    CK_OBJECT_HANDLE aPub = 0, aPriv = 0, bPub = 0, bPriv = 0;
    ASSERT_EQ(generate(s, kP256, &aPub, &aPriv), CKR_OK);
    ASSERT_EQ(generate(s, kP256, &bPub, &bPriv), CKR_OK);
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE derive{CKA_DERIVE, &yes, 1};
    // CKA_DERIVE must be enabled on both private keys, because generate never sets it.
    ASSERT_EQ(f()->C_SetAttributeValue(s, aPriv, &derive, 1), CKR_OK);
    ASSERT_EQ(f()->C_SetAttributeValue(s, bPriv, &derive, 1), CKR_OK);
    auto agreeWith = [&](CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE peerPub, CK_KEY_TYPE type, CK_ULONG len,
                         CK_OBJECT_HANDLE* out) {
        return agree(s, priv, attr(s, peerPub, CKA_EC_POINT), type, len, out);
    };
    CK_OBJECT_HANDLE ab = 0, ba = 0, aes = 0;
    // Each side combines its private key with the other's point as stored in CKA_EC_POINT, so both
    // derivations must produce the same 32 bytes.
    ASSERT_EQ(agreeWith(aPriv, bPub, CKK_GENERIC_SECRET, 32, &ab), CKR_OK);
    ASSERT_EQ(agreeWith(bPriv, aPub, CKK_GENERIC_SECRET, 32, &ba), CKR_OK);
    EXPECT_EQ(attr(s, ab, CKA_VALUE), attr(s, ba, CKA_VALUE));
    EXPECT_EQ(attr(s, ab, CKA_VALUE).size(), 32u);
    ASSERT_EQ(agreeWith(aPriv, bPub, CKK_AES, 16, &aes), CKR_OK);
    // A derived key is not generated on the token, so it must report CKA_LOCAL as false.
    EXPECT_FALSE(flag(s, aes, CKA_LOCAL));
    Bytes full = attr(s, ab, CKA_VALUE);
    EXPECT_EQ(attr(s, aes, CKA_VALUE).size(), 16u);
    if (ours()) { // which 16 bytes a shorter key takes differs between modules
        EXPECT_EQ(attr(s, aes, CKA_VALUE), Bytes(full.begin(), full.begin() + 16));
    }

    auto rsa = importKey(s);
    // The output handle ab is reused here; only the return code matters.
    EXPECT_EQ(agreeWith(rsa.priv, bPub, CKK_GENERIC_SECRET, 32, &ab), CKR_KEY_TYPE_INCONSISTENT);
    CK_ATTRIBUTE noDerive{CKA_DERIVE, &no, 1};
    ASSERT_EQ(f()->C_SetAttributeValue(s, aPriv, &noDerive, 1), CKR_OK);
    EXPECT_EQ(agreeWith(aPriv, bPub, CKK_GENERIC_SECRET, 32, &ab), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_P(EcKeys, EcdhTakesThePeersPointBareOrInItsOctetString) {
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s), CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE derive{CKA_DERIVE, &yes, 1};
    auto secretWith = [&](CK_OBJECT_HANDLE priv, const Bytes& point) {
        CK_OBJECT_HANDLE out = 0;
        EXPECT_EQ(agree(s, priv, point, CKK_GENERIC_SECRET, 32, &out), CKR_OK);
        return out ? attr(s, out, CKA_VALUE) : Bytes{};
    };
    // P-256 exercises the short length form and P-521 the long form. The trace labels each pass by
    // the parameter length.
    for (const Bytes* curve : {&kP256, &kP521}) {
        SCOPED_TRACE(curve->size());
        CK_OBJECT_HANDLE aPub = 0, aPriv = 0, bPub = 0, bPriv = 0;
        ASSERT_EQ(generate(s, *curve, &aPub, &aPriv), CKR_OK);
        ASSERT_EQ(generate(s, *curve, &bPub, &bPriv), CKR_OK);
        ASSERT_EQ(f()->C_SetAttributeValue(s, aPriv, &derive, 1), CKR_OK);
        ASSERT_EQ(f()->C_SetAttributeValue(s, bPriv, &derive, 1), CKR_OK);
        const Bytes fromOctetString = secretWith(aPriv, attr(s, bPub, CKA_EC_POINT));
        // One side passes the peer's point wrapped in its OCTET STRING and the other passes it
        // bare. Equal secrets show that the module accepts both forms.
        const Bytes fromBare = secretWith(bPriv, pointIn(attr(s, aPub, CKA_EC_POINT)));
        EXPECT_EQ(fromOctetString.size(), 32u);
        EXPECT_EQ(fromOctetString, fromBare);
    }
    if (!ours())
        return;
    // A bare P-256 point whose second byte is 63 reads like an OCTET STRING of 63 bytes, which is
    // its own length less two: it must still be taken whole.
    CK_OBJECT_HANDLE pub = 0, priv = 0, odd = 0;
    // Index 1 of the bare point is its first coordinate byte, so roughly one key in 256 matches.
    // 5000 tries leaves a failed search very unlikely. Rejected pairs are destroyed so the session
    // does not fill with objects. On success, pub and priv keep the matching pair.
    for (int i = 0; i < 5000 && !odd; ++i) {
        ASSERT_EQ(generate(s, kP256, &pub, &priv), CKR_OK);
        if (pointIn(attr(s, pub, CKA_EC_POINT))[1] == 63) {
            odd = pub;
        } else {
            f()->C_DestroyObject(s, pub);
            f()->C_DestroyObject(s, priv);
        }
    }
    ASSERT_NE(odd, 0u);
    CK_OBJECT_HANDLE other = 0, otherPriv = 0;
    ASSERT_EQ(generate(s, kP256, &other, &otherPriv), CKR_OK);
    ASSERT_EQ(f()->C_SetAttributeValue(s, priv, &derive, 1), CKR_OK);
    ASSERT_EQ(f()->C_SetAttributeValue(s, otherPriv, &derive, 1), CKR_OK);
    // The matching point is handed over bare. The comparison is with the secret the other side
    // derives from other's point in its OCTET STRING, so a module that stripped two bytes as a
    // header would produce a different secret.
    const Bytes fromBare = secretWith(otherPriv, pointIn(attr(s, odd, CKA_EC_POINT)));
    EXPECT_EQ(fromBare.size(), 32u);
    EXPECT_EQ(fromBare, secretWith(priv, attr(s, other, CKA_EC_POINT)));
}

// Each instantiation takes its parameter string as the test-name suffix.
std::string peerName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

// Every EcKeys test runs once against each of the two module parameters.
INSTANTIATE_TEST_SUITE_P(Modules, EcKeys, ::testing::Values("cv5", "softhsm2"), peerName);

} // namespace
} // namespace cv5test
