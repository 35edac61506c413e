// Objects: the import templates, visibility, attribute reads, searches,
// C_SetAttributeValue, and the memory and key-size limits.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "vtoken_test.h"

namespace cv5test {
namespace {

using Bytes = std::vector<uint8_t>;

// A template that owns its values, filled in the order the manager uses.
class Tmpl {
public:
    // Gives exactly 4 bytes even where CK_ULONG is wider, to test that the module accepts the
    // short form. Reads return the platform size.
    Tmpl& u32(CK_ATTRIBUTE_TYPE t, uint32_t v) { return raw(t, &v, 4); } // as a 4-byte CK_ULONG
    Tmpl& ul(CK_ATTRIBUTE_TYPE t, CK_ULONG v) { return raw(t, &v, sizeof v); }
    Tmpl& b(CK_ATTRIBUTE_TYPE t, bool v) {
        CK_BBOOL x = v ? CK_TRUE : CK_FALSE;
        return raw(t, &x, 1);
    }
    Tmpl& s(CK_ATTRIBUTE_TYPE t, const std::string& v, bool withNul = false) {
        return raw(t, v.c_str(), v.size() + (withNul ? 1 : 0));
    }
    Tmpl& bytes(CK_ATTRIBUTE_TYPE t, const Bytes& v) { return raw(t, v.data(), v.size()); }
    // Copies the value into store_ and points the attribute at that copy. Appending to a
    // std::deque leaves earlier elements in place, so the pointers held in attrs_ stay valid as
    // more attributes are added.
    Tmpl& raw(CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        store_.emplace_back(c, c + n);
        attrs_.push_back({t, store_.back().data(), n});
        return *this;
    }
    CK_ATTRIBUTE* data() { return attrs_.data(); }
    CK_ULONG size() const { return attrs_.size(); }

private:
    std::deque<Bytes> store_;
    std::vector<CK_ATTRIBUTE> attrs_;
};

// All three objects of an import share this container name and id, which is how they belong
// together.
const std::string kContainer = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const std::string kId = "11111111-2222-3333-4444-555555555555";

// Builds a value with exactly `bits` significant bits: (bits+7)/8 bytes of 0x5A, with the first
// byte holding only the top bit. For 2048 that is 256 bytes starting with 0x80. For 12 it is 2
// bytes, shift (8-4)%8=4, first byte 0x08. bits must be above zero, since m[0] is written.
Bytes modulus(size_t bits) {
    Bytes m((bits + 7) / 8, 0x5A);
    m[0] = static_cast<uint8_t>(0x80 >> ((8 - bits % 8) % 8));
    return m;
}

// A public X.509 certificate whose value defaults to 300 filler bytes. Its container name is
// stored with a trailing NUL.
Tmpl certificate(const std::string& label, const Bytes& value = Bytes(300, 0x30)) {
    Tmpl t;
    t.u32(CKA_CLASS, CKO_CERTIFICATE).b(CKA_TOKEN, true).b(CKA_PRIVATE, false).s(CKA_LABEL, label);
    t.u32(CKA_CERTIFICATE_TYPE, CKC_X_509).bytes(CKA_SUBJECT, {0x30, 0x00}).bytes(CKA_ISSUER, {0x30, 0x00});
    t.bytes(CKA_SERIAL_NUMBER, {0x02, 0x01, 0x01}).bytes(CKA_VALUE, value).s(CKA_ID, kId);
    t.s(CKA_VENDOR_CONTAINER_NAME, kContainer, true);
    return t;
}

Tmpl publicKey(size_t bits) {
    Tmpl t;
    t.u32(CKA_CLASS, CKO_PUBLIC_KEY).b(CKA_TOKEN, true).b(CKA_PRIVATE, false).s(CKA_LABEL, "Key");
    t.u32(CKA_KEY_TYPE, CKK_RSA)
        .s(CKA_ID, kId)
        .bytes(CKA_SUBJECT, {0x30, 0x00})
        .bytes(CKA_MODULUS, modulus(bits));
    // The public key may encrypt but not verify.
    t.bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}).s(CKA_VENDOR_CONTAINER_NAME, kContainer, true);
    t.b(CKA_ENCRYPT, true).b(CKA_VERIFY, false);
    return t;
}

Tmpl privateKey(size_t bits) {
    Tmpl t;
    t.u32(CKA_CLASS, CKO_PRIVATE_KEY).b(CKA_TOKEN, true).b(CKA_PRIVATE, true).s(CKA_LABEL, "Key");
    t.u32(CKA_KEY_TYPE, CKK_RSA)
        .s(CKA_ID, kId)
        .bytes(CKA_SUBJECT, {0x30, 0x00})
        .bytes(CKA_MODULUS, modulus(bits));
    // The secret parts are modulus-shaped filler: the private exponent is full size, and the
    // primes and CRT values are half size (1024 bits for a 2048-bit key).
    t.bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1}).bytes(CKA_PRIVATE_EXPONENT, modulus(bits));
    for (auto a : {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        t.bytes(a, modulus(bits / 2));
    t.s(CKA_VENDOR_CONTAINER_NAME, kContainer, true).b(CKA_DECRYPT, true).b(CKA_SIGN, true);
    return t;
}

class ModuleObjects : public ModuleTest {
protected:
    // Each test starts with token OBJ-1 loaded in slot 1 and a read-write session s that is not
    // logged in.
    void SetUp() override {
        ModuleTest::SetUp();
        createToken("OBJ-1", 1);
        load();
        s = openSession(f(), 1);
        ASSERT_NE(s, 0u);
    }
    // The template is taken by value. A caller that needs no handle gets it written to a local.
    CK_RV create(Tmpl t, CK_OBJECT_HANDLE* h = nullptr) {
        CK_OBJECT_HANDLE dummy;
        return f()->C_CreateObject(s, t.data(), t.size(), h ? h : &dummy);
    }
    // Private key, public key and certificate, as a PKCS#12 import writes them.
    void importContainer() {
        // Logging in first is required, because creating a private object without the user fails
        // (see the test of token objects).
        ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
        ASSERT_EQ(create(privateKey(2048), &priv), CKR_OK);
        ASSERT_EQ(create(publicKey(2048), &pub), CKR_OK);
        ASSERT_EQ(create(certificate("Alice"), &cert), CKR_OK);
    }
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE priv = 0, pub = 0, cert = 0;
};

TEST_F(ModuleObjects, ImportTemplatesAreStoredAndPrivateKeysHideUntilLogin) {
    importContainer();
    CK_BBOOL yes = CK_TRUE;
    // Logged in, all three are found. After logout only the public key and certificate remain, in
    // creation order, since the whole vector is compared.
    EXPECT_EQ(findAll(f(), s, {{CKA_TOKEN, &yes, 1}}).size(), 3u);
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    auto visible = findAll(f(), s, {{CKA_TOKEN, &yes, 1}});
    EXPECT_EQ(visible, (std::vector<CK_OBJECT_HANDLE>{pub, cert}));
    CK_RV rv;
    readAttr(f(), s, priv, CKA_LABEL, &rv);
    EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);

    // CK_ULONG attributes come back in the platform's size, whatever size was given.
    auto cls = readAttr(f(), s, cert, CKA_CLASS);
    // CKA_CLASS was given as 4 bytes but comes back at sizeof(CK_ULONG).
    ASSERT_EQ(cls.size(), sizeof(CK_ULONG));
    CK_ULONG value;
    std::memcpy(&value, cls.data(), sizeof value);
    EXPECT_EQ(value, CKO_CERTIFICATE);
    // CKA_MODULUS_BITS was never in the template. It is derived from the 256-byte modulus: 256 × 8
    // = 2048.
    auto bits = readAttr(f(), s, pub, CKA_MODULUS_BITS);
    ASSERT_EQ(bits.size(), sizeof(CK_ULONG));
    std::memcpy(&value, bits.data(), sizeof value);
    EXPECT_EQ(value, 2048u);
    auto name = readAttr(f(), s, cert, CKA_VENDOR_CONTAINER_NAME);
    EXPECT_EQ(std::string(name.begin(), name.end()), kContainer + std::string(1, '\0'));
}

TEST_F(ModuleObjects, AttributeReadsFollowTheStandard) {
    importContainer();
    Bytes small(2);
    CK_ATTRIBUTE t[] = {{CKA_LABEL, nullptr, 0},
                        {CKA_MODULUS, small.data(), small.size()},
                        {CKA_VALUE, nullptr, 0},
                        {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    // CKA_VALUE does not exist on a public key. That makes the whole call return
    // CKR_ATTRIBUTE_TYPE_INVALID, yet every other entry is still processed: the label "Key" and
    // the exponent get their 3-byte lengths, and the 2-byte modulus buffer gets
    // CK_UNAVAILABLE_INFORMATION.
    EXPECT_EQ(f()->C_GetAttributeValue(s, pub, t, 4), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(t[0].ulValueLen, 3u);
    EXPECT_EQ(t[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(t[3].ulValueLen, 3u);

    // Alone, the same undersized buffer yields CKR_BUFFER_TOO_SMALL instead.
    CK_ATTRIBUTE tooSmall{CKA_MODULUS, small.data(), small.size()};
    EXPECT_EQ(f()->C_GetAttributeValue(s, pub, &tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.ulValueLen, CK_UNAVAILABLE_INFORMATION);

    for (auto a :
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
        CK_ATTRIBUTE secret{a, nullptr, 0};
        EXPECT_EQ(f()->C_GetAttributeValue(s, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE) << a;
        EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    }
    // The modulus of the private key stays readable. CKA_SENSITIVE was never given, yet it reads
    // as true.
    EXPECT_EQ(readAttr(f(), s, priv, CKA_MODULUS), modulus(2048));
    EXPECT_EQ(readAttr(f(), s, priv, CKA_SENSITIVE), Bytes{CK_TRUE});
}

TEST_F(ModuleObjects, SearchesMatchBytesAndUlongsOfEitherSize) {
    importContainer();
    uint32_t cert4 = CKO_CERTIFICATE;
    CK_ULONG cert8 = CKO_CERTIFICATE;
    // A class value of 4 bytes and one of 8 bytes both match the stored CKA_CLASS.
    EXPECT_EQ(findAll(f(), s, {{CKA_CLASS, &cert4, 4}}), std::vector<CK_OBJECT_HANDLE>{cert});
    EXPECT_EQ(findAll(f(), s, {{CKA_CLASS, &cert8, 8}}), std::vector<CK_OBJECT_HANDLE>{cert});

    // The daemon's key-pair test: public key, container name with its NUL, modulus.
    CK_ULONG pubClass = CKO_PUBLIC_KEY;
    Bytes m = modulus(2048);
    std::string name = kContainer;
    std::vector<CK_ATTRIBUTE> pairTest = {{CKA_CLASS, &pubClass, sizeof pubClass},
                                          {CKA_VENDOR_CONTAINER_NAME, name.data(), name.size() + 1},
                                          {CKA_MODULUS, m.data(), m.size()}};
    EXPECT_EQ(findAll(f(), s, pairTest), std::vector<CK_OBJECT_HANDLE>{pub});
    // The name is 36 bytes without the NUL instead of 37, so nothing matches.
    pairTest[1].ulValueLen = name.size(); // without the NUL it is another value
    EXPECT_TRUE(findAll(f(), s, pairTest).empty());

    // A null template with count 0 matches every object. A second init while a search is active is
    // refused.
    EXPECT_EQ(f()->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(f()->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
    CK_OBJECT_HANDLE handles[10];
    CK_ULONG n = 0;
    // The first call returns all 3 objects, since the buffer holds 10. The next returns 0, and
    // after C_FindObjectsFinal the search is no longer initialised.
    ASSERT_EQ(f()->C_FindObjects(s, handles, 10, &n), CKR_OK);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(f()->C_FindObjects(s, handles, 10, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(f()->C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(f()->C_FindObjects(s, handles, 10, &n), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(ModuleObjects, PublicObjectsTakeNewAttributesInAnyReadWriteSession) {
    importContainer();
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    const char16_t friendly[] = u"Alice's card";
    CK_ATTRIBUTE name{CKA_VENDOR_FRIENDLY_NAME, const_cast<char16_t*>(friendly), sizeof friendly};
    // The session is logged out but read-write, which is enough for a public object. sizeof
    // friendly counts 12 characters plus the terminator, 26 bytes, and reads give back that same
    // length.
    EXPECT_EQ(f()->C_SetAttributeValue(s, cert, &name, 1), CKR_OK);
    EXPECT_EQ(readAttr(f(), s, cert, CKA_VENDOR_FRIENDLY_NAME).size(), sizeof friendly);

    CK_SESSION_HANDLE ro = openSession(f(), 1, false);
    EXPECT_EQ(f()->C_SetAttributeValue(ro, cert, &name, 1), CKR_SESSION_READ_ONLY);
    CK_ULONG other = CKO_DATA;
    CK_ATTRIBUTE cls{CKA_CLASS, &other, sizeof other};
    // CKA_CLASS cannot change. CKA_MODULUS does not belong on a certificate. The private key is
    // hidden after logout, so its handle is invalid.
    EXPECT_EQ(f()->C_SetAttributeValue(s, cert, &cls, 1), CKR_ATTRIBUTE_READ_ONLY);
    CK_ATTRIBUTE bad{CKA_MODULUS, &other, sizeof other};
    EXPECT_EQ(f()->C_SetAttributeValue(s, cert, &bad, 1), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(f()->C_SetAttributeValue(s, priv, &name, 1), CKR_OBJECT_HANDLE_INVALID);
}

// The free memory follows a changed attribute by exactly its growth, and reads the same after a restart.
TEST_F(ModuleObjects, ChangedAttributesMoveTheFreeMemoryByTheirGrowth) {
    importContainer();
    const CK_ULONG start = tokenInfo().ulFreePublicMemory;
    std::vector<char16_t> name(100, u'x');
    CK_ATTRIBUTE attr{CKA_VENDOR_FRIENDLY_NAME, name.data(), name.size() * sizeof(char16_t)};
    ASSERT_EQ(f()->C_SetAttributeValue(s, cert, &attr, 1), CKR_OK);
    // The attribute is new, so it costs an 8-byte header plus its 100 × 2 = 200 bytes.
    EXPECT_EQ(tokenInfo().ulFreePublicMemory, start - 8 - 200);
    attr.ulValueLen = 10 * sizeof(char16_t);
    ASSERT_EQ(f()->C_SetAttributeValue(s, cert, &attr, 1), CKR_OK);
    // Shrinking it to 20 bytes gives back the difference, while the 8-byte header stays charged.
    EXPECT_EQ(tokenInfo().ulFreePublicMemory, start - 8 - 20);
    ASSERT_EQ(f()->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f()->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(tokenInfo().ulFreePublicMemory, start - 8 - 20);
    // C_Finalize ends every session, so s gets a new one.
    s = openSession(f(), 1);
}

TEST_F(ModuleObjects, TokenObjectsNeedAReadWriteSessionAndPrivateOnesTheUser) {
    // Public token objects: any read/write session, logged in or not.
    CK_OBJECT_HANDLE h;
    // A public token object needs only a read-write session, not a login.
    ASSERT_EQ(create(certificate("x"), &h), CKR_OK);
    CK_SESSION_HANDLE ro = openSession(f(), 1, false);
    Tmpl t = certificate("x");
    CK_OBJECT_HANDLE other;
    EXPECT_EQ(f()->C_CreateObject(ro, t.data(), t.size(), &other), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(f()->C_DestroyObject(ro, h), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(f()->C_DestroyObject(s, h), CKR_OK);
    EXPECT_EQ(f()->C_DestroyObject(s, h), CKR_OBJECT_HANDLE_INVALID);

    // Private ones only with the user.
    EXPECT_EQ(create(privateKey(2048)), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    CK_OBJECT_HANDLE key;
    ASSERT_EQ(create(privateKey(2048), &key), CKR_OK);
    ASSERT_EQ(f()->C_Logout(s), CKR_OK);
    // After logout the private key is invisible, so the answer is an invalid handle rather than a
    // missing login.
    EXPECT_EQ(f()->C_DestroyObject(s, key), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    ASSERT_EQ(f()->C_DestroyObject(s, key), CKR_OK);

    // Handles are never given out twice.
    CK_OBJECT_HANDLE next;
    ASSERT_EQ(create(certificate("y"), &next), CKR_OK);
    // The new handle exceeds that of the destroyed key, so freed handles are not reused.
    EXPECT_GT(next, key);
}

// name labels a failure, make builds a fresh template for each run, and expected is the code
// C_CreateObject must return.
struct RefusedCase {
    const char* name;
    Tmpl (*make)();
    CK_RV expected;
};

// 2048-bit keys are accepted elsewhere in this file, while 2056 bits and a 4096-bit public key are
// refused, and so is 256.
const RefusedCase kRefused[] = {
    {"rsa modulus above the token's maximum", [] { return privateKey(2056); }, CKR_KEY_SIZE_RANGE},
    {"public key above the maximum", [] { return publicKey(4096); }, CKR_KEY_SIZE_RANGE},
    {"tiny modulus", [] { return publicKey(256); }, CKR_KEY_SIZE_RANGE},
    {"ec key without its curve",
     [] {
         Tmpl ec;
         ec.u32(CKA_CLASS, CKO_PUBLIC_KEY).b(CKA_TOKEN, true).u32(CKA_KEY_TYPE, CKK_EC);
         return ec;
     },
     CKR_TEMPLATE_INCOMPLETE},
    {"ec key on a curve the token does not offer",
     [] {
         Tmpl ec;
         ec.u32(CKA_CLASS, CKO_PUBLIC_KEY).b(CKA_TOKEN, true).u32(CKA_KEY_TYPE, CKK_EC);
         ec.bytes(CKA_EC_PARAMS, {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x0a}) // secp256k1
             .bytes(CKA_EC_POINT, {0x04, 0x01, 0x04});
         return ec;
     },
     CKR_CURVE_NOT_SUPPORTED},
    {"dsa key",
     [] {
         Tmpl dsa;
         dsa.u32(CKA_CLASS, CKO_PUBLIC_KEY).b(CKA_TOKEN, true).u32(CKA_KEY_TYPE, CKK_DSA);
         return dsa;
     },
     CKR_KEY_TYPE_INCONSISTENT},
    {"no class",
     [] {
         Tmpl t;
         t.b(CKA_TOKEN, true).s(CKA_LABEL, "x");
         return t;
     },
     CKR_TEMPLATE_INCOMPLETE},
    {"certificate without value",
     [] {
         Tmpl t;
         t.u32(CKA_CLASS, CKO_CERTIFICATE).b(CKA_TOKEN, true);
         return t;
     },
     CKR_TEMPLATE_INCOMPLETE},
    {"attribute foreign to the class",
     [] {
         Tmpl t = certificate("x");
         t.bytes(CKA_MODULUS, {1});
         return t;
     },
     CKR_ATTRIBUTE_TYPE_INVALID},
    {"boolean of two bytes",
     [] {
         Tmpl t;
         // A CK_BBOOL is one byte, so a two-byte value is invalid rather than read as true.
         t.u32(CKA_CLASS, CKO_DATA).raw(CKA_TOKEN, "\1\1", 2);
         return t;
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"attribute given twice",
     [] {
         Tmpl t = certificate("x");
         // CKA_LABEL now appears twice in one template.
         t.s(CKA_LABEL, "again");
         return t;
     },
     CKR_TEMPLATE_INCONSISTENT},
};

TEST_F(ModuleObjects, RefusedTemplatesLeaveTheTokenUnchanged) {
    // Logging in makes the private-key case fail on its size rather than on the missing user.
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    const CK_ULONG freeBefore = tokenInfo().ulFreePublicMemory;
    for (const auto& c : kRefused)
        EXPECT_EQ(create(c.make()), c.expected) << c.name;
    EXPECT_TRUE(findAll(f(), s, {}).empty());
    EXPECT_EQ(tokenInfo().ulFreePublicMemory, freeBefore);
}

TEST_F(ModuleObjects, AFullTokenAnswersDeviceMemoryAndFreesSpaceOnDestroy) {
    // Changed by the tool while the module is loaded, and tokenInfo already reports the new
    // 4096-byte total.
    auto r = run({"set", "--serial", "OBJ-1", "--memory", "4096"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(loginUser(f(), s, kUserPin), CKR_OK);
    EXPECT_EQ(tokenInfo().ulTotalPublicMemory, 4096u);
    std::vector<CK_OBJECT_HANDLE> made;
    CK_RV rv = CKR_OK;
    CK_ULONG lastFree = tokenInfo().ulFreePublicMemory;
    // Capped at 100 so a token that never fills cannot loop forever. Each 1000-byte certificate
    // must lower the free memory.
    while (made.size() < 100) {
        CK_OBJECT_HANDLE h;
        rv = create(certificate("filler", Bytes(1000, 0x30)), &h);
        if (rv != CKR_OK)
            break;
        made.push_back(h);
        const CK_ULONG free = tokenInfo().ulFreePublicMemory;
        EXPECT_LT(free, lastFree);
        lastFree = free;
    }
    EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
    // Three fillers fit in 4096 bytes and the fourth is refused.
    ASSERT_EQ(made.size(), 3u);
    // Every object saved: notice, creation, saved; the refused one: notice, then failure.
    std::vector<uint32_t> codes;
    // 11 events = 3 saved objects × 3 (notice, creation, saved) + 2 for the refused one.
    for (int i = 0; i < 11; ++i) {
        CK_SLOT_ID slot;
        uint32_t code = 0, param = 0;
        ASSERT_EQ(aux()->waitForTokenEvent(0, &slot, &code, &param, nullptr), CKR_OK);
        codes.push_back(code);
    }
    EXPECT_EQ(std::vector<uint32_t>(codes.end() - 2, codes.end()),
              (std::vector<uint32_t>{CV5_EVENT_SAVING_OBJECT, CV5_EVENT_SAVING_FAILED}));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), CV5_EVENT_OBJECT_CREATED), 3);
    EXPECT_EQ(findAll(f(), s, {}).size(), 3u);
    ASSERT_EQ(f()->C_DestroyObject(s, made[0]), CKR_OK);
    // Destroying one filler frees enough for another of the same size.
    EXPECT_EQ(create(certificate("filler", Bytes(1000, 0x30))), CKR_OK);
}

} // namespace
} // namespace cv5test
