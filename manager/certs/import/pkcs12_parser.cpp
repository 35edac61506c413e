#include "manager/certs/import/pkcs12_parser.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "manager/certs/import/legacy_provider.h"

namespace cv5::manager {
namespace import {

namespace {

using Bytes = std::vector<unsigned char>;

struct Password {
    const char* data; // nullptr: no password at all (differs from the empty one in the key derivation)
    int len;
};

// Iteration counts above this are refused before any key is derived. Producers use 1 to 2048 (older
// OpenSSL, Windows, Java), 10,000 to 600,000 (newer tools and guidance for PBKDF2); ten million leaves a
// wide margin and still bounds a hostile file to seconds per derivation, where 2^31-1 would keep the
// import busy for minutes per password form.
constexpr uint64_t kMaxIterations = 10'000'000;

bool iterationsAllowed(const ASN1_INTEGER* iterations) {
    if (!iterations)
        return true; // absent: the default of 1
    uint64_t n = 0;
    return ASN1_INTEGER_get_uint64(&n, iterations) == 1 && n <= kMaxIterations;
}

// scrypt's cost is N x r x p block mixes on 128 x r x N bytes. The usual N = 2^14, r = 8, p = 1 is
// 2^17 units of work and 16 MiB. The memory bound is what OpenSSL itself derives with (32 MiB); the work
// bound is 32 times the usual, about a second, where p = 1024 alone takes most of a minute.
constexpr uint64_t kMaxScryptWork = uint64_t(1) << 22;
constexpr uint64_t kMaxScryptMemory = uint64_t(32) << 20;

bool scryptAllowed(const ASN1_TYPE* parameter) {
    if (!parameter || parameter->type != V_ASN1_SEQUENCE)
        return true; // refused by OpenSSL without deriving anything
    auto* sp = static_cast<SCRYPT_PARAMS*>(
        ASN1_item_unpack(parameter->value.sequence, ASN1_ITEM_rptr(SCRYPT_PARAMS)));
    if (!sp)
        return true;
    uint64_t n = 0, r = 0, p = 0;
    const bool read = ASN1_INTEGER_get_uint64(&n, sp->costParameter) == 1 &&
                      ASN1_INTEGER_get_uint64(&r, sp->blockSize) == 1 &&
                      ASN1_INTEGER_get_uint64(&p, sp->parallelizationParameter) == 1;
    SCRYPT_PARAMS_free(sp);
    if (!read || n == 0 || r == 0 || p == 0)
        return false;
    // Step by step, so that no product overflows before it is compared.
    if (n > kMaxScryptWork || r > kMaxScryptWork / n || p > kMaxScryptWork / (n * r))
        return false;
    return 128 * r * (n + p) <= kMaxScryptMemory;
}

// The cost of a password-based encryption algorithm's key derivation within its bound: the iteration
// count (PKCS#12 and PKCS#5 v1 schemes, PBES2 with PBKDF2) or scrypt's work and memory (PBES2 with
// scrypt). Parameters that do not decode are left to OpenSSL, which refuses them.
bool derivationAllowed(const X509_ALGOR* alg) {
    if (!alg)
        return true;
    const ASN1_OBJECT* oid = nullptr;
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(&oid, &type, &value, alg);
    if (type != V_ASN1_SEQUENCE || !value)
        return true;
    const auto* params = static_cast<const ASN1_STRING*>(value);
    if (OBJ_obj2nid(oid) != NID_pbes2) {
        auto* pbe = static_cast<PBEPARAM*>(ASN1_item_unpack(params, ASN1_ITEM_rptr(PBEPARAM)));
        if (!pbe)
            return true;
        const bool ok = iterationsAllowed(pbe->iter);
        PBEPARAM_free(pbe);
        return ok;
    }
    auto* pbe2 = static_cast<PBE2PARAM*>(ASN1_item_unpack(params, ASN1_ITEM_rptr(PBE2PARAM)));
    if (!pbe2)
        return true;
    bool ok = true;
    if (pbe2->keyfunc && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_scrypt) {
        ok = scryptAllowed(pbe2->keyfunc->parameter);
    } else if (pbe2->keyfunc && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2 &&
               pbe2->keyfunc->parameter && pbe2->keyfunc->parameter->type == V_ASN1_SEQUENCE) {
        auto* kdf = static_cast<PBKDF2PARAM*>(
            ASN1_item_unpack(pbe2->keyfunc->parameter->value.sequence, ASN1_ITEM_rptr(PBKDF2PARAM)));
        if (kdf) {
            ok = iterationsAllowed(kdf->iter);
            PBKDF2PARAM_free(kdf);
        }
    }
    PBE2PARAM_free(pbe2);
    return ok;
}

bool shroudedKeysAllowed(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
            const X509_ALGOR* alg = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
            if (!derivationAllowed(alg))
                return false;
        } else if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag &&
                   !shroudedKeysAllowed(PKCS12_SAFEBAG_get0_safes(bag))) {
            return false;
        }
    }
    return true;
}

// Every derivation cost that can be read without a password: the MAC's, the encrypted safes' and those of
// the shrouded keys in plain safes (keys inside encrypted safes are checked before they are decrypted).
bool derivationAllowed(const PKCS12* p12) {
    const ASN1_INTEGER* macIterations = nullptr;
    if (PKCS12_mac_present(p12) == 1) {
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIterations, p12);
        if (!iterationsAllowed(macIterations))
            return false;
    }
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes)
        return true; // refused by the reading itself
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        switch (OBJ_obj2nid(safe->type)) {
        case NID_pkcs7_data: {
            SafeBagStackPtr bags(PKCS12_unpack_p7data(safe));
            if (bags && !shroudedKeysAllowed(bags.get()))
                return false;
            break;
        }
        case NID_pkcs7_encrypted:
            if (safe->d.encrypted && safe->d.encrypted->enc_data &&
                !derivationAllowed(safe->d.encrypted->enc_data->algorithm))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

const ASN1_OCTET_STRING* localKeyId(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (!attr || attr->type != V_ASN1_OCTET_STRING)
        return nullptr;
    return attr->value.octet_string;
}

// One reading of the file with one password. Keys are collected in a first walk and certificates in
// a second, so the certificate of the key is found whatever the order of the bags.
class Reader {
public:
    Reader(Password pw, Pkcs12Contents& out) : pw_(pw), out_(out) {}

    bool read(PKCS12* p12) {
        Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
        if (!safes)
            return false;
        std::vector<SafeBagStackPtr> bags;
        for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
            PKCS7* safe = sk_PKCS7_value(safes.get(), i);
            SafeBagStackPtr unpacked;
            switch (OBJ_obj2nid(safe->type)) {
            case NID_pkcs7_data:
                unpacked.reset(PKCS12_unpack_p7data(safe));
                break;
            case NID_pkcs7_encrypted:
                if (safe->d.encrypted && safe->d.encrypted->enc_data)
                    prepareAlgorithm(safe->d.encrypted->enc_data->algorithm);
                unpacked.reset(PKCS12_unpack_p7encdata(safe, pw_.data, pw_.len));
                break;
            default:
                continue;
            }
            if (!unpacked)
                return false;
            bags.push_back(std::move(unpacked));
        }
        for (const auto& b : bags) {
            if (!walkKeys(b.get()))
                return false;
        }
        for (const auto& b : bags) {
            if (!walkCertificates(b.get()))
                return false;
        }
        return true;
    }

private:
    // The bag's local key id when it counts: the first id met is remembered (until both key and
    // certificate are found), and a bag with a different id counts as having none.
    const ASN1_OCTET_STRING* effectiveId(const PKCS12_SAFEBAG* bag) {
        const ASN1_OCTET_STRING* id = localKeyId(bag);
        if (!id)
            return nullptr;
        const Bytes value(id->data, id->data + id->length);
        if (!remembered_) {
            if (keyFound_ && certFound_)
                return nullptr;
            remembered_ = value;
            return id;
        }
        return *remembered_ == value ? id : nullptr;
    }

    bool takeKey(const PKCS8_PRIV_KEY_INFO* p8) {
        EvpPkeyPtr key(EVP_PKCS82PKEY(p8));
        if (!key)
            return false;
        out_.key = std::move(key);
        keyFound_ = true;
        return true;
    }

    bool walkKeys(const STACK_OF(PKCS12_SAFEBAG) * bags) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag:
                if (effectiveId(bag) && !takeKey(PKCS12_SAFEBAG_get0_p8inf(bag)))
                    return false;
                break;
            case NID_pkcs8ShroudedKeyBag:
                if (effectiveId(bag)) {
                    const X509_ALGOR* alg = nullptr;
                    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
                    if (!derivationAllowed(alg))
                        return false;
                    prepareAlgorithm(alg);
                    Pkcs8Ptr p8(PKCS12_decrypt_skey(bag, pw_.data, pw_.len));
                    if (!p8 || !takeKey(p8.get()))
                        return false;
                }
                break;
            case NID_safeContentsBag:
                if (!walkKeys(PKCS12_SAFEBAG_get0_safes(bag)))
                    return false;
                break;
            default:
                break;
            }
        }
        return true;
    }

    bool takeCertificate(const PKCS12_SAFEBAG* bag) {
        X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
        if (!cert)
            return false;
        const ASN1_OCTET_STRING* id = localKeyId(bag);
        if (id && X509_keyid_set1(cert.get(), id->data, id->length) != 1)
            return false;
        if (char* name = PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag))) {
            const int ok = X509_alias_set1(cert.get(), reinterpret_cast<unsigned char*>(name),
                                           static_cast<int>(std::strlen(name)));
            OPENSSL_free(name);
            if (ok != 1)
                return false;
        }
        if (!certFound_ && effectiveId(bag) && remembered_) {
            out_.cert = std::move(cert);
            certFound_ = true;
        } else {
            out_.others.push_back(std::move(cert));
        }
        return true;
    }

    bool walkCertificates(const STACK_OF(PKCS12_SAFEBAG) * bags) {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_certBag:
                if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate && !takeCertificate(bag))
                    return false;
                break;
            case NID_safeContentsBag:
                if (!walkCertificates(PKCS12_SAFEBAG_get0_safes(bag)))
                    return false;
                break;
            default:
                break;
            }
        }
        return true;
    }

    Password pw_;
    Pkcs12Contents& out_;
    bool keyFound_ = false;
    bool certFound_ = false;
    std::optional<Bytes> remembered_;
};

void clear(Pkcs12Contents& out) {
    out.key.reset();
    out.cert.reset();
    out.others.clear();
}

bool readWith(PKCS12* p12, Password pw, Pkcs12Contents& out) {
    Reader reader(pw, out);
    if (reader.read(p12))
        return true;
    clear(out);
    return false;
}

// Password forms to try for one typed password: none and empty for an empty text.
std::vector<Password> candidates(const char* pass, int passLen) {
    if (passLen <= 0)
        return {{nullptr, 0}, {"", 0}};
    return {{pass, passLen}};
}

} // namespace

Pkcs12FileState readPkcs12File(const std::string& path, Pkcs12Ptr& out) {
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    out.reset();
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    // A folder opens too, but it is no file to read.
    struct stat st {};
    if (!f || ::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return Pkcs12FileState::NotFound;
    out.reset(d2i_PKCS12_fp(f.get(), nullptr));
    if (!out) {
        ERR_clear_error();
        return Pkcs12FileState::NotPkcs12;
    }
    return Pkcs12FileState::Read;
}

bool pkcs12DerivationAllowed(const PKCS12* p12) {
    return derivationAllowed(p12);
}

bool pbeDerivationAllowed(const X509_ALGOR* alg) {
    return derivationAllowed(alg);
}

bool parsePkcs12WithAny(PKCS12* p12, const std::vector<SecureBytes>& passwords, Pkcs12Contents& out) {
    if (passwords.empty())
        return ParsePkcs12(p12, "", 0, out);
    for (const SecureBytes& pw : passwords) {
        if (ParsePkcs12(p12, reinterpret_cast<const char*>(pw.data()), static_cast<int>(pw.size()), out))
            return true;
    }
    return false;
}

} // namespace import

bool ParsePkcs12(PKCS12* p12, const char* pass, int passLen, Pkcs12Contents& out) {
    using namespace cv5::manager::import;
    clear(out);
    if (!p12)
        return false;
    if (!derivationAllowed(p12)) {
        ERR_clear_error();
        return false;
    }
    const bool hasMac = PKCS12_mac_present(p12) == 1;
    for (Password pw : candidates(pass, passLen)) {
        if (hasMac) {
            if (PKCS12_verify_mac(p12, pw.data, pw.len) != 1)
                continue;
            // The MAC names the password; a reading that fails with it fails the file.
            const bool ok = readWith(p12, pw, out);
            ERR_clear_error();
            return ok;
        }
        if (readWith(p12, pw, out)) {
            ERR_clear_error();
            return true;
        }
    }
    ERR_clear_error();
    return false;
}

} // namespace cv5::manager
