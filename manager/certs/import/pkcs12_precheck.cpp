/*
 * Checks a PKCS#12 file before import and fills a Pkcs12Overview with its protections, key,
 * certificate and verdict. precheckPkcs12 reads the file and records the MAC and what the plain
 * parts reveal through a Survey. It stops with UnsupportedAlgorithm, before any password
 * derivation, if an algorithm cannot be used or pkcs12DerivationAllowed rejects a cost. Only then
 * does it open the file with each password form; when that fails, the MAC tells a wrong password
 * from unreadable contents. Once the file opens, the encrypted parts are surveyed with the form
 * that worked, and judgeKey picks the verdict.
 */
#include "manager/certs/import/pkcs12_precheck.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "manager/certs/import/legacy_provider.h"
#include "manager/certs/import/pkcs12_parser.h"
#include "manager/certs/import/rsa_key.h"

namespace cv5::manager {
namespace import {

namespace {

// An absent field gives the caller's default: 1 for iteration counts, 0 for scrypt values. A value
// that cannot be read as an unsigned 64-bit number gives 0, the overview's mark of an unreadable
// count.
uint64_t integer(const ASN1_INTEGER* value, uint64_t absent) {
    uint64_t n = 0;
    if (!value)
        return absent;
    return ASN1_INTEGER_get_uint64(&n, value) == 1 ? n : 0;
}

std::string nidName(int nid) {
    const char* name = OBJ_nid2ln(nid);
    return name ? name : "unknown";
}

std::string objectName(const ASN1_OBJECT* obj) {
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef)
        return nidName(nid);
    char text[80] = {};
    OBJ_obj2txt(text, sizeof text, obj, 1);
    return text;
}

// Decodes the string as the given item and ties it to its free function, so the parameter
// structure is released on every return. A decode failure gives an empty pointer.
template <class T>
std::unique_ptr<T, void (*)(T*)> unpack(const ASN1_STRING* s, const ASN1_ITEM* it, void (*fn)(T*)) {
    return {static_cast<T*>(ASN1_item_unpack(s, it)), fn};
}

// The protection an encryption algorithm names, and whether this program can decrypt with it.
Protection describe(const X509_ALGOR* alg, bool& supported) {
    Protection out;
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, alg);
    out.algorithm = objectName(oid);
    const auto* params = type == V_ASN1_SEQUENCE ? static_cast<const ASN1_STRING*>(value) : nullptr;
    if (OBJ_obj2nid(oid) != NID_pbes2) {
        int cipher = NID_undef;
        // A non-PBES2 algorithm counts as supported only if OpenSSL has an outer PBE entry for it.
        // Its iteration count is read either way, so the overview can show it.
        if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, OBJ_obj2nid(oid), &cipher, nullptr, nullptr) != 1)
            supported = false;
        if (params) {
            if (auto pbe = unpack(params, ASN1_ITEM_rptr(PBEPARAM), PBEPARAM_free))
                out.iterations = integer(pbe->iter, 1);
        }
    } else if (params) {
        auto pbe2 = unpack(params, ASN1_ITEM_rptr(PBE2PARAM), PBE2PARAM_free);
        // A PBES2 body that does not decode, or lacks its key function or cipher, marks the file
        // unsupported. The name then stays the bare OID name.
        if (!pbe2 || !pbe2->keyfunc || !pbe2->encryption) {
            supported = false;
            return out;
        }
        out.algorithm = "PBES2 (" + objectName(pbe2->encryption->algorithm) + ", ";
        const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
        const ASN1_TYPE* kp = pbe2->keyfunc->parameter;
        const ASN1_STRING* kseq = kp && kp->type == V_ASN1_SEQUENCE ? kp->value.sequence : nullptr;
        if (kdf == NID_id_scrypt) {
            out.algorithm += "scrypt)";
            out.scrypt = true;
            if (kseq) {
                if (auto sp = unpack(kseq, ASN1_ITEM_rptr(SCRYPT_PARAMS), SCRYPT_PARAMS_free)) {
                    out.n = integer(sp->costParameter, 0);
                    out.r = integer(sp->blockSize, 0);
                    out.p = integer(sp->parallelizationParameter, 0);
                }
            }
        } else if (kdf == NID_id_pbkdf2) {
            // The PRF is shown as hmacWithSHA1 when the PBKDF2 parameters name none.
            std::string prf = "hmacWithSHA1";
            if (kseq) {
                if (auto kdfp = unpack(kseq, ASN1_ITEM_rptr(PBKDF2PARAM), PBKDF2PARAM_free)) {
                    out.iterations = integer(kdfp->iter, 1);
                    if (kdfp->prf)
                        prf = objectName(kdfp->prf->algorithm);
                }
            }
            out.algorithm += "PBKDF2, " + prf + ")";
        } else {
            out.algorithm += objectName(pbe2->keyfunc->algorithm) + ")";
            supported = false;
        }
        if (OBJ_obj2nid(pbe2->encryption->algorithm) == NID_undef)
            supported = false;
    } else {
        supported = false;
    }
    // Every algorithm goes through prepareAlgorithm, supported or not. One that
    // algorithmNeedsLegacy reports is also counted as unsupported.
    prepareAlgorithm(alg);
    if (algorithmNeedsLegacy(alg))
        supported = false;
    return out;
}

// Adds protections to the overview as they are found and keeps a single supported flag. Any
// unusable algorithm clears the flag, and nothing sets it back.
class Survey {
public:
    Survey(Pkcs12Overview& out) : out_(out) {}
    bool supported = true;

    // Recurses into nested safe-contents bags, so a shrouded key at any depth adds its algorithm
    // with key set. Certificate and other bags add nothing.
    void bags(const STACK_OF(PKCS12_SAFEBAG) * list) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(list); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(list, i);
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
                const X509_ALGOR* alg = nullptr;
                X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                add(alg, true);
            } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
                bags(PKCS12_SAFEBAG_get0_safes(bag));
            }
        }
    }

    void add(const X509_ALGOR* alg, bool key) {
        if (!alg)
            return;
        out_.encryption.push_back(describe(alg, supported));
        out_.encryption.back().key = key;
    }

private:
    Pkcs12Overview& out_;
};

std::string timeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return "?";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::string subjectText(X509* cert) {
    std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                                   (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC |
                                       XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS) < 0)
        return {};
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// With no password, both a null and an empty password are tried, since either one may verify such
// a file. Otherwise it is enough for any one form to verify.
bool macVerifies(PKCS12* p12, const Pkcs12Password& password) {
    if (password.empty())
        return PKCS12_verify_mac(p12, nullptr, 0) == 1 || PKCS12_verify_mac(p12, "", 0) == 1;
    for (const auto& form : password.forms()) {
        if (PKCS12_verify_mac(p12, reinterpret_cast<const char*>(form.data()),
                              static_cast<int>(form.size())) == 1)
            return true;
    }
    return false;
}

// The password form that opens the file; the contents read with it.
std::optional<std::string_view> openWithAny(PKCS12* p12, const Pkcs12Password& password,
                                            Pkcs12Contents& out) {
    // The returned view points into the password's own buffer, or at a literal when there is no
    // password, so it stays valid as long as the password does. out holds what the successful
    // attempt read.
    if (password.empty())
        return ParsePkcs12(p12, "", 0, out) ? std::optional<std::string_view>("") : std::nullopt;
    for (const auto& form : password.forms()) {
        const std::string_view bytes(reinterpret_cast<const char*>(form.data()), form.size());
        if (ParsePkcs12(p12, bytes.data(), static_cast<int>(bytes.size()), out))
            return bytes;
    }
    return std::nullopt;
}

// Keys inside encrypted parts show their protection once the part is open.
void surveyEncryptedParts(PKCS12* p12, std::string_view pass, Survey& survey) {
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_encrypted)
            continue;
        SafeBagStackPtr bags(PKCS12_unpack_p7encdata(safe, pass.data(), static_cast<int>(pass.size())));
        // With no password, the empty password is tried first and then a null one, the same way
        // macVerifies treats such files.
        if (!bags && pass.empty())
            bags.reset(PKCS12_unpack_p7encdata(safe, nullptr, 0));
        if (bags)
            survey.bags(bags.get());
    }
}

// The key's type and size are recorded before any check, and so are the certificate's subject and
// dates when there is one, so they show even for KeyNotRsa or KeySizeOutside. The checks then run
// in this order: RSA, size, certificate present, certificate matching.
PrecheckVerdict judgeKey(Pkcs12Overview& out, const Pkcs12Contents& contents) {
    if (!contents.key)
        return PrecheckVerdict::NoKey;
    out.keyType =
        EVP_PKEY_get0_type_name(contents.key.get()) ? EVP_PKEY_get0_type_name(contents.key.get()) : "?";
    out.keyBits = EVP_PKEY_get_bits(contents.key.get());
    if (contents.cert) {
        out.subject = subjectText(contents.cert.get());
        out.notBefore = timeText(X509_get0_notBefore(contents.cert.get()));
        out.notAfter = timeText(X509_get0_notAfter(contents.cert.get()));
    }
    out.furtherCertificates = static_cast<int>(contents.others.size());
    if (EVP_PKEY_get_base_id(contents.key.get()) != EVP_PKEY_RSA)
        return PrecheckVerdict::KeyNotRsa;
    // Both bounds are inclusive. With a range of 1024 to 2048, a 2048-bit key passes and a
    // 3072-bit key gives KeySizeOutside. With no range, any size passes.
    if (out.tokenRange && (static_cast<unsigned long>(out.keyBits) < out.tokenRange->minBits ||
                           static_cast<unsigned long>(out.keyBits) > out.tokenRange->maxBits))
        return PrecheckVerdict::KeySizeOutside;
    if (!contents.cert)
        return PrecheckVerdict::NoCertificate;
    EvpPkeyPtr certKey(X509_get_pubkey(contents.cert.get()));
    if (!certKey || !samePublicKey(certKey.get(), contents.key.get()))
        return PrecheckVerdict::CertificateMismatch;
    return PrecheckVerdict::Importable;
}

} // namespace

Pkcs12Overview precheckPkcs12(const std::string& path, const Pkcs12Password& password,
                              std::optional<RsaSizeRange> tokenRange) {
    Pkcs12Overview out;
    out.tokenRange = tokenRange;
    Pkcs12Ptr p12;
    switch (readPkcs12File(path, p12)) {
    case Pkcs12FileState::NotFound:
        out.verdict = PrecheckVerdict::FileNotFound;
        return out;
    case Pkcs12FileState::NotPkcs12:
        out.verdict = PrecheckVerdict::NotPkcs12;
        return out;
    case Pkcs12FileState::Read:
        break;
    }

    // What can be read without the password, before any key is derived.
    Survey survey(out);
    // The MAC's digest and iteration count can be read without the password. An unknown digest
    // marks the file unsupported.
    const bool hasMac = PKCS12_mac_present(p12.get()) == 1;
    if (hasMac) {
        const X509_ALGOR* macAlg = nullptr;
        const ASN1_INTEGER* iterations = nullptr;
        PKCS12_get0_mac(nullptr, &macAlg, nullptr, &iterations, p12.get());
        Protection mac;
        const ASN1_OBJECT* oid = nullptr;
        if (macAlg)
            X509_ALGOR_get0(&oid, nullptr, nullptr, macAlg);
        mac.algorithm = oid ? "HMAC " + objectName(oid) : "?";
        mac.iterations = integer(iterations, 1);
        if (!oid || !EVP_get_digestbyobj(oid))
            survey.supported = false;
        out.mac = mac;
    }
    // If the authenticated-safe list does not decode, the file is treated as not PKCS#12, even
    // though its outer structure was read.
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes) {
        ERR_clear_error();
        out.verdict = PrecheckVerdict::NotPkcs12;
        return out;
    }
    // Plain parts are unpacked now to find their shrouded keys. Encrypted parts add only their own
    // algorithm, because their bags need the password.
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        if (OBJ_obj2nid(safe->type) == NID_pkcs7_data) {
            SafeBagStackPtr bags(PKCS12_unpack_p7data(safe));
            if (bags)
                survey.bags(bags.get());
        } else if (OBJ_obj2nid(safe->type) == NID_pkcs7_encrypted && safe->d.encrypted &&
                   safe->d.encrypted->enc_data) {
            survey.add(safe->d.encrypted->enc_data->algorithm, false);
        }
    }
    safes.reset();
    // This gate runs before openWithAny, so no key is derived with an algorithm or cost the reader
    // rejects.
    if (!survey.supported || !pkcs12DerivationAllowed(p12.get())) {
        ERR_clear_error();
        out.verdict = PrecheckVerdict::UnsupportedAlgorithm;
        return out;
    }

    Pkcs12Contents contents;
    const std::optional<std::string_view> pass = openWithAny(p12.get(), password, contents);
    if (!pass) {
        // A MAC that checks names the password: then it is the contents that could not be read.
        out.verdict = hasMac && macVerifies(p12.get(), password) ? PrecheckVerdict::Unreadable
                                                                 : PrecheckVerdict::WrongPassword;
        ERR_clear_error();
        return out;
    }
    // The encrypted parts are decrypted again with the form that worked, which adds their shrouded
    // keys. These entries come after those found without the password.
    surveyEncryptedParts(p12.get(), *pass, survey);
    out.verdict = judgeKey(out, contents);
    ERR_clear_error();
    return out;
}

} // namespace import
} // namespace cv5::manager
