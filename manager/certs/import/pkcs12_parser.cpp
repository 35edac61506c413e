#include "manager/certs/import/pkcs12_parser.h"

#include <cstring>
#include <optional>

#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include "manager/certs/import/legacy_provider.h"

namespace cv5::manager {
namespace import {

namespace {

using Bytes = std::vector<unsigned char>;

struct Password {
    const char* data; // nullptr: no password at all (differs from the empty one in the key derivation)
    int len;
};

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
