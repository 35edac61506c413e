// Rebuild of the certificate page (enumeration, both passes, certificate contexts and key usages) for a
// token of 10, 100 and 1,000 objects: key containers of a certificate and its key pair, plus data.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTreeWidget>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "bench_support.h"
#include "manager/certs/cert_manager_page.h"
#include "manager/token/slot_manager.h"
#include "manager/token/token_module.h"
#include "manager/token/token_state.h"
#include "pkcs11/vendor.h"
#include "vtoken/core/store.h"
#include "vtoken/core/templates.h"
#include "vtoken/core/token_ops.h"

using namespace cv5::manager;

namespace {

using namespace cv5::vtoken;

using cv5bench::kUserPin;

Bytes certificate(EVP_PKEY* key, int serial) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    const std::string cn = "Bench Holder " + std::to_string(serial);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench Org"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert.get(), &out);
    Bytes der(out, out + std::max(len, 0));
    OPENSSL_free(out);
    return der;
}

Bytes text(const std::string& s, bool withNul = false) {
    Bytes b(s.begin(), s.end());
    if (withNul)
        b.push_back(0);
    return b;
}

// A state directory with one token in slot 1 holding objectCount objects.
std::filesystem::path makeToken(int objectCount) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    const auto dir = cv5bench::makeTokenDir("BENCH-CERTS", "Bench Token", [&](Transaction& tx, Token& token) {
        auto add = [&](AttributeMap given) {
            given[CKA_TOKEN] = boolBytes(true);
            AttributeMap attrs;
            if (buildObject(given, kDefaultMaxRsaBits, attrs) != CKR_OK)
                throw std::runtime_error("object template refused");
            CK_OBJECT_HANDLE h;
            addObject(tx, token, std::move(attrs), h);
        };
        const Bytes modulus(256, 0xC3);
        int made = 0;
        for (int c = 0; made + 3 <= objectCount; ++c, made += 3) {
            const std::string id = "ID-" + std::to_string(c);
            const std::string container = "CONTAINER-" + std::to_string(c);
            AttributeMap cert{{CKA_CLASS, ulongBytes(CKO_CERTIFICATE)}, {CKA_VALUE, certificate(key, c + 1)}};
            AttributeMap pub{{CKA_CLASS, ulongBytes(CKO_PUBLIC_KEY)},
                             {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
                             {CKA_MODULUS, modulus},
                             {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}},
                             {CKA_ENCRYPT, boolBytes(true)},
                             {CKA_VERIFY, boolBytes(c % 2 == 0)}};
            AttributeMap priv{{CKA_CLASS, ulongBytes(CKO_PRIVATE_KEY)},
                              {CKA_KEY_TYPE, ulongBytes(CKK_RSA)},
                              {CKA_MODULUS, modulus},
                              {CKA_PRIVATE_EXPONENT, modulus},
                              {CKA_PRIVATE, boolBytes(true)}};
            for (AttributeMap* m : {&cert, &pub, &priv}) {
                (*m)[CKA_ID] = text(id);
                (*m)[CKA_VENDOR_CONTAINER_NAME] = text(container, true);
                (*m)[CKA_LABEL] = text("Bench Holder " + std::to_string(c + 1));
                add(*m);
            }
        }
        for (; made < objectCount; ++made)
            add({{CKA_CLASS, ulongBytes(CKO_DATA)}, {CKA_LABEL, text("data")}, {CKA_VALUE, Bytes(64, 1)}});
    });
    EVP_PKEY_free(key);
    return dir;
}

void BM_RebuildCertificatePage(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    const std::filesystem::path dir = makeToken(objects);
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    CTokenModule::setModuleNameForTesting((self.parent_path() / "libcv5csp11.so").string());
    if (!CTokenModule::instance().bind() || !CSlotManager::instance().enumerate()) {
        state.SkipWithError("cannot bind the virtual token");
        return;
    }
    CK_FUNCTION_LIST* fl = CTokenModule::instance().functionList();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    fl->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (fl->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin.data())),
                    kUserPin.size()) != CKR_OK) {
        state.SkipWithError("login failed");
        return;
    }
    g_loginSession = session;
    g_userLoggedIn = true;
    g_currentSlot = 1;
    g_tokenSlot = 1;
    {
        CCertManagerPage page(CertPageRole::Admin);
        for (auto _ : state)
            page.rebuild(1);
        if (page.tree()->topLevelItemCount() != objects / 3 + (objects % 3 ? 1 : 0))
            state.SkipWithError("unexpected tree");
        state.counters["objects"] = objects;
    }
    fl->C_Logout(session);
    fl->C_CloseSession(session);
    CSlotManager::instance().clear();
    CTokenModule::instance().unbind();
    resetTokenStateForTesting();
    cv5bench::removeTokenDir(dir);
}
BENCHMARK(BM_RebuildCertificatePage)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
