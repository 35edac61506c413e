// RSA-2048 PKCS#1 v1.5 SHA-256 and ECDSA P-256 SHA-256 signatures per second:
// through the virtual token, with OpenSSL's EVP_DigestSign in this process as the
// floor to reach, and (RSA) through SoftHSM2 when installed, with the same client code. Rates are
// per CPU second of the signing thread: the build machines are shared.
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Path of the Debian package's module; both the existence check and openLibrary use it.
const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
// Security-officer PIN that initialises the SoftHSM2 token and then logs in to set the user PIN.
const std::string kSoPin = "87654321";

// Generated on the first call and kept for the whole process, so the OpenSSL floor and both token
// imports sign with the same 2048-bit RSA key.
EVP_PKEY* benchKey() {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

// Static, so every benchmark signs the same 256 bytes of 0x42 without rebuilding them.
const Bytes& message() {
    static const Bytes m(256, 0x42);
    return m;
}

// Reads one RSA component of the bench key as unsigned big-endian bytes of minimal length, the
// form PKCS#11 attributes take; a 2048-bit modulus gives 256 bytes. The BIGNUM is freed before
// returning.
Bytes bn(const char* name) {
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(benchKey(), name, &v);
    Bytes out(static_cast<size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, out.data());
    BN_free(v);
    return out;
}

// PKCS#11 takes PINs as non-const CK_UTF8CHAR pointers with a separate length, so the string's
// bytes are passed without a terminator.
CK_UTF8CHAR_PTR pin(const std::string& p) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p.data()));
}

// The bench key as a private key object, the way an import stores it.
CK_OBJECT_HANDLE importKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    // Each vector must stay alive until C_CreateObject returns, because the template below only
    // points into them.
    Bytes n = bn(OSSL_PKEY_PARAM_RSA_N), e = bn(OSSL_PKEY_PARAM_RSA_E), d = bn(OSSL_PKEY_PARAM_RSA_D),
          p = bn(OSSL_PKEY_PARAM_RSA_FACTOR1), q = bn(OSSL_PKEY_PARAM_RSA_FACTOR2),
          dp = bn(OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = bn(OSSL_PKEY_PARAM_RSA_EXPONENT2),
          qi = bn(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    // CKA_TOKEN makes the key a persistent token object and CKA_SIGN permits C_SignInit with it;
    // the five CRT components come along with the modulus and both exponents.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &yes, 1},
                        {CKA_SENSITIVE, &yes, 1},
                        {CKA_SIGN, &yes, 1},
                        {CKA_MODULUS, n.data(), n.size()},
                        {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                        {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                        {CKA_PRIME_1, p.data(), p.size()},
                        {CKA_PRIME_2, q.data(), q.size()},
                        {CKA_EXPONENT_1, dp.data(), dp.size()},
                        {CKA_EXPONENT_2, dq.data(), dq.size()},
                        {CKA_COEFFICIENT, qi.data(), qi.size()}};
    CK_OBJECT_HANDLE h = 0;
    // The count is the template's 14 entries; any result other than CKR_OK throws instead of
    // returning a handle.
    if (f->C_CreateObject(s, t, sizeof t / sizeof t[0], &h) != CKR_OK)
        throw std::runtime_error("the module refused the key");
    return h;
}

// The client: one C_SignInit and one C_Sign per signature, as a TLS or SSH client does.
void signLoop(benchmark::State& state, CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
              CK_MECHANISM_TYPE mechanism = CKM_SHA256_RSA_PKCS) {
    // There is no mechanism parameter: both CKM_SHA256_RSA_PKCS and CKM_ECDSA_SHA256 hash inside
    // the module and take none.
    CK_MECHANISM m{mechanism, nullptr, 0};
    // 256 bytes holds a 2048-bit RSA signature exactly and a 64-byte raw P-256 ECDSA signature
    // with room to spare.
    Bytes data = message(), sig(256);
    for (auto _ : state) {
        // Reset on each iteration, since C_Sign overwrites n with the length it wrote; a shorter
        // ECDSA result would otherwise shrink the buffer offered next time.
        CK_ULONG n = sig.size();
        if (f->C_SignInit(s, &m, key) != CKR_OK ||
            f->C_Sign(s, data.data(), data.size(), sig.data(), &n) != CKR_OK) {
            // The benchmark library requires leaving the loop after SkipWithError, hence the
            // break.
            state.SkipWithError("signing failed");
            break;
        }
        benchmark::DoNotOptimize(sig.data());
    }
    // Reports items processed, so the output also reads as signatures per second beside the time
    // per iteration.
    state.SetItemsProcessed(state.iterations());
}

void opensslSignLoop(benchmark::State& state, EVP_PKEY* key) {
    const Bytes& data = message();
    Bytes sig(256);
    for (auto _ : state) {
        // A fresh context per signature mirrors the C_SignInit per signature on the token side, so
        // both paths pay their setup cost each time.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t n = sig.size();
        // With no padding set, an RSA key signs with PKCS#1 v1.5, matching CKM_SHA256_RSA_PKCS; an
        // EC key yields a DER-encoded ECDSA signature.
        if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
            EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()) != 1) {
            state.SkipWithError("EVP_DigestSign failed");
            // Freed before the break so that an error does not leak the context.
            EVP_MD_CTX_free(ctx);
            break;
        }
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(sig.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sign_OpenSslEvpDigestSign(benchmark::State& state) {
    opensslSignLoop(state, benchKey());
}
BENCHMARK(BM_Sign_OpenSslEvpDigestSign)->Unit(benchmark::kMicrosecond);

// A P-256 key pair made on the token, as session objects.
CK_OBJECT_HANDLE generateEcKey(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s) {
    CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    // Only the public template carries the curve; the private template is empty, so every other
    // attribute of the pair is left to the module's defaults.
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pubT[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    if (f->C_GenerateKeyPair(s, &gen, pubT, 1, nullptr, 0, &pub, &priv) != CKR_OK)
        throw std::runtime_error("the module made no EC key");
    // The public half's handle is dropped because signing needs only the private key.
    return priv;
}

// Signs on the virtual token with the key that makeKey puts there.
template <typename MakeKey>
void tokenSign(benchmark::State& state, MakeKey makeKey, CK_MECHANISM_TYPE mechanism) {
    // The filler adds nothing, so the token starts empty and only makeKey puts a key there.
    const auto dir = cv5bench::makeTokenDir("BENCH-SIGN", "Bench", [](auto&, auto&) {});
    {
        // Scoped so the module is unloaded before the state directory is deleted.
        cv5bench::Module module;
        CK_FUNCTION_LIST* f = module.f;
        CK_SESSION_HANDLE s = 0;
        // Slot 1 is where makeTokenDir puts the token.
        f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
        if (f->C_Login(s, CKU_USER, pin(cv5bench::kUserPin), cv5bench::kUserPin.size()) != CKR_OK) {
            state.SkipWithError("login failed");
        } else {
            // makeKey runs after login, because the key it imports or generates is private.
            signLoop(state, f, s, makeKey(f, s), mechanism);
        }
        f->C_CloseSession(s);
    }
    cv5bench::removeTokenDir(dir);
}

void BM_Sign_VirtualToken(benchmark::State& state) {
    tokenSign(state, importKey, CKM_SHA256_RSA_PKCS);
}
BENCHMARK(BM_Sign_VirtualToken)->Unit(benchmark::kMicrosecond);

void BM_Ecdsa_OpenSslEvpDigestSign(benchmark::State& state) {
    // Generated on the benchmark's first run and reused on its later runs.
    static EVP_PKEY* key = EVP_EC_gen("P-256");
    opensslSignLoop(state, key);
}
BENCHMARK(BM_Ecdsa_OpenSslEvpDigestSign)->Unit(benchmark::kMicrosecond);

void BM_Ecdsa_VirtualToken(benchmark::State& state) {
    tokenSign(state, generateEcKey, CKM_ECDSA_SHA256);
}
BENCHMARK(BM_Ecdsa_VirtualToken)->Unit(benchmark::kMicrosecond);

void BM_Sign_SoftHsm2(benchmark::State& state) {
    cv5::pkcs11::ModuleLoader loader;
    // Checking for the file first turns a missing package into a skipped benchmark with a message,
    // rather than a loader failure.
    if (!std::ifstream(kSoftHsm).good() || !loader.openLibrary(kSoftHsm)) {
        state.SkipWithError("SoftHSM2 (Debian package softhsm2) is not installed");
        return;
    }
    // Its own token folder and configuration, in a temporary folder.
    const auto dir = cv5bench::makeTokenDir("UNUSED", "Unused", [](auto&, auto&) {});
    // Only the folder from makeTokenDir is used: SoftHSM2's token store and configuration sit
    // beside the unused virtual token state, and removeTokenDir deletes them all together.
    const auto tokens = dir.parent_path() / "softhsm";
    std::filesystem::create_directories(tokens);
    std::ofstream(dir.parent_path() / "softhsm2.conf") << "directories.tokendir = " << tokens.string()
                                                       << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    // Set before loader.initialize() below, so the library reads this configuration rather than
    // the system one.
    setenv("SOFTHSM2_CONF", (dir.parent_path() / "softhsm2.conf").c_str(), 1);
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE s = 0;
    // PKCS#11 token labels are 32 bytes, blank-padded and unterminated; an all-blank label is
    // passed.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    // Every step is chained with &&, so the first failure stops the rest, and f is never used
    // unless the function list was taken.
    bool ready = loader.takeFunctionList() && loader.initialize();
    CK_FUNCTION_LIST* f = loader.functions();
    // Asks for at most one slot with a token present, which is the first such slot.
    CK_ULONG count = 1;
    ready = ready && f->C_GetSlotList(CK_TRUE, &slot, &count) == CKR_OK &&
            f->C_InitToken(slot, pin(kSoPin), kSoPin.size(), label) == CKR_OK;
    // The initialised token moves to a slot of its own: the first one with a token.
    count = 1;
    // count is reset because the previous call replaced it with the number of slots found. The SO
    // logs in to set the user PIN, then logs out so that the user can log in, which is the state
    // signLoop needs.
    ready = ready && f->C_GetSlotList(CK_TRUE, &slot, &count) == CKR_OK &&
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK &&
            f->C_Login(s, CKU_SO, pin(kSoPin), kSoPin.size()) == CKR_OK &&
            f->C_InitPIN(s, pin(cv5bench::kUserPin), cv5bench::kUserPin.size()) == CKR_OK &&
            f->C_Logout(s) == CKR_OK &&
            f->C_Login(s, CKU_USER, pin(cv5bench::kUserPin), cv5bench::kUserPin.size()) == CKR_OK;
    if (ready)
        signLoop(state, f, s, importKey(f, s));
    else
        state.SkipWithError("cannot prepare a SoftHSM2 token");
    // Sessions are closed only when initialize succeeded; unload runs in every case.
    if (loader.isInitialised())
        f->C_CloseAllSessions(slot);
    loader.unload();
    // Cleared so later benchmarks in the same process do not inherit this configuration.
    unsetenv("SOFTHSM2_CONF");
    cv5bench::removeTokenDir(dir);
}
BENCHMARK(BM_Sign_SoftHsm2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
