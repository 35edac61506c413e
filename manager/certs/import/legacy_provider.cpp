#include "manager/certs/import/legacy_provider.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

namespace cv5::manager {
namespace import {

namespace {

// The cipher NID of a PBES1/PKCS#12 PBE or of PBES2's encryption scheme; NID_undef when unknown.
int cipherNid(const X509_ALGOR* alg) {
    const ASN1_OBJECT* obj = nullptr;
    int ptype = 0;
    const void* pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    const int nid = OBJ_obj2nid(obj);
    if (nid == NID_pbes2) {
        if (ptype != V_ASN1_SEQUENCE)
            return NID_undef;
        const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
        const unsigned char* p = ASN1_STRING_get0_data(seq);
        PBE2PARAM* param = d2i_PBE2PARAM(nullptr, &p, ASN1_STRING_length(seq));
        if (!param)
            return NID_undef;
        const int cipher = OBJ_obj2nid(param->encryption->algorithm);
        PBE2PARAM_free(param);
        return cipher;
    }
    int cipher = NID_undef;
    int md = NID_undef;
    if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipher, &md, nullptr) != 1)
        return NID_undef;
    return cipher;
}

} // namespace

bool algorithmNeedsLegacy(const X509_ALGOR* alg) {
    if (!alg)
        return false;
    const int nid = cipherNid(alg);
    if (nid == NID_undef)
        return false;
    const char* name = OBJ_nid2sn(nid);
    if (!name)
        return false;
    ERR_set_mark();
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    ERR_pop_to_mark();
    if (cipher) {
        EVP_CIPHER_free(cipher);
        return false;
    }
    return true;
}

bool loadLegacyProvider() {
    // Held for the life of the process and unloaded at its end, before OpenSSL's own clean-up runs.
    struct Providers {
        OSSL_PROVIDER* def = nullptr;
        OSSL_PROVIDER* legacy = nullptr;
        Providers() {
            // Loading one provider explicitly stops the default one from loading implicitly.
            def = OSSL_PROVIDER_load(nullptr, "default");
            legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        }
        ~Providers() {
            if (legacy)
                OSSL_PROVIDER_unload(legacy);
            if (def)
                OSSL_PROVIDER_unload(def);
        }
    };
    static Providers providers;
    return providers.def != nullptr && providers.legacy != nullptr;
}

void prepareAlgorithm(const X509_ALGOR* alg) {
    if (algorithmNeedsLegacy(alg))
        loadLegacyProvider();
}

} // namespace import

} // namespace cv5::manager
