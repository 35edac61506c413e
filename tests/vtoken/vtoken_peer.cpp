// A second process for the two-process tests: loads the module by name,
// reports on standard output, one line per fact.
#define OPENSSL_SUPPRESS_DEPRECATED // the host's engine table is only looked at
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "p11.h"

namespace {

// Flushing after each line lets the parent reading this process's output see every fact as it
// happens; output to a pipe is otherwise held in a buffer until exit.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Announces readiness, then asks for a slot event every 10 ms for up to 120 seconds. It prints the
// first slot reported and returns 0, or returns 3 when the deadline passes without one.
int pollSlot(CK_FUNCTION_LIST* f) {
    say("ready");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        CK_SLOT_ID slot = 0;
        // CKF_DONT_BLOCK makes the call return at once, so any result other than CKR_OK, such as
        // no event yet, just leads to another try after the sleep.
        if (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
            say("slot " + std::to_string(slot));
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 3;
}

// Reads count events in turn from the module's auxiliary list and prints slot, code and parameter
// for each. The first failing call prints its code and ends with 1; a count of zero or less prints
// only "ready".
int waitAux(CV5_AUX_FUNCTION_LIST* aux, int count) {
    say("ready");
    for (int i = 0; i < count; ++i) {
        CK_SLOT_ID slot = 0;
        uint32_t code = 0, param = 0;
        CK_RV rv = aux->waitForTokenEvent(0, &slot, &code, &param, nullptr);
        if (rv != CKR_OK) {
            say("error " + std::to_string(rv));
            return 1;
        }
        say("event " + std::to_string(slot) + " " + std::to_string(code) + " " + std::to_string(param));
    }
    return 0;
}

// Opens a session and logs in as user with the PIN from CV5_PEER_PIN; a failed session, a missing
// variable or a failed login all give "error login". It then creates token data objects labelled
// prefix plus index, for example "p0" and "p1" for count 2 and prefix "p".
int createData(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, long count, const std::string& prefix) {
    CK_SESSION_HANDLE s = cv5test::openSession(f, slot);
    const char* pin = std::getenv("CV5_PEER_PIN");
    if (!s || !pin || cv5test::loginUser(f, s, pin) != CKR_OK) {
        say("error login");
        return 1;
    }
    say("ready");
    // A negative count has no end: objects are made until a creation fails or the process is
    // killed.
    for (long i = 0; count < 0 || i < count; ++i) {
        std::string label = prefix + std::to_string(i);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        // The object is a token object, so it persists, and it is not private; its label is its
        // only content.
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, label.data(), label.size()}};
        CK_OBJECT_HANDLE h = 0;
        CK_RV rv = f->C_CreateObject(s, t, 4, &h);
        if (rv != CKR_OK) {
            say("error " + std::to_string(rv));
            return 1;
        }
        say("created " + std::to_string(h) + " " + label);
    }
    return 0;
}

// Churns the state file so that writes keep compacting it: one lasting object reported per step, and
// a large one made and destroyed after it. A large object made once (found again by later runs)
// makes every compaction copy megabytes, a window wide enough to be killed in.
int churnData(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, const std::string& prefix) {
    CK_SESSION_HANDLE s = cv5test::openSession(f, slot);
    const char* pin = std::getenv("CV5_PEER_PIN");
    if (!s || !pin || cv5test::loginUser(f, s, pin) != CKR_OK) {
        say("error login");
        return 1;
    }
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // Each object is filled with size bytes of 0x5a and shares the session and attribute values
    // captured by reference. The new handle comes back through h, and the result code is returned.
    auto make = [&](const std::string& label, size_t size, CK_OBJECT_HANDLE& h) {
        std::vector<uint8_t> value(size, 0x5a);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        return f->C_CreateObject(s, t, 5, &h);
    };
    const std::string ballast = "ballast";
    CK_ATTRIBUTE byLabel{CKA_LABEL, const_cast<char*>(ballast.data()), ballast.size()};
    CK_OBJECT_HANDLE h = 0;
    // The ballast is made only when no object labelled "ballast" is found, so later runs reuse the
    // first run's. 3 << 20 is 3,145,728 bytes.
    if (cv5test::findAll(f, s, {byLabel}).empty() && make(ballast, 3 << 20, h) != CKR_OK) {
        say("error ballast");
        return 1;
    }
    say("ready");
    // The loop has no exit but an error, so the caller ends it by killing the process.
    for (long i = 0;; ++i) {
        const std::string label = prefix + std::to_string(i);
        CK_OBJECT_HANDLE filler = 0;
        // The lasting 64-byte object is reported before the filler is made, so the parent's record
        // of it does not depend on the later steps.
        CK_RV rv = make(label, 64, h);
        if (rv == CKR_OK)
            say("created " + std::to_string(h) + " " + label);
        if (rv == CKR_OK)
            rv = make("filler", 256 << 10, filler);
        if (rv == CKR_OK)
            rv = f->C_DestroyObject(s, filler);
        // A failure in any of the three calls prints its code and ends the process with 1.
        if (rv != CKR_OK) {
            say("error " + std::to_string(rv));
            return 1;
        }
    }
}

// Reads an object's label with no login and prints it as text. A failing read prints the code that
// readAttr reports through rv.
int readLabel(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_OBJECT_HANDLE h) {
    CK_SESSION_HANDLE s = cv5test::openSession(f, slot);
    CK_RV rv = CKR_OK;
    auto v = cv5test::readAttr(f, s, h, CKA_LABEL, &rv);
    if (rv != CKR_OK) {
        say("error " + std::to_string(rv));
        return 1;
    }
    say("label " + std::string(v.begin(), v.end()));
    return 0;
}

// Every kind of crypto the module does, on a key pair it generates: the PIN check, key generation,
// signatures and their checks, encryption, a digest, random numbers. One line per step.
int cryptoRound(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) {
    // Reports which engine, if any, the host's OpenSSL configuration made the default for RSA
    // keys. The call returns a reference, which ENGINE_finish then releases.
    ENGINE* engine = ENGINE_get_pkey_meth_engine(EVP_PKEY_RSA);
    say(std::string("host rsa engine ") + (engine ? ENGINE_get_id(engine) : "none"));
    if (engine)
        ENGINE_finish(engine);
    bool failed = false;
    // Prints the step's name with "ok" or "failed" and the code, and marks the run as failed for
    // good. It returns whether the step passed, so chains joined with && stop at the first
    // failure.
    auto step = [&](const std::string& what, CK_RV rv) {
        say(what + (rv == CKR_OK ? " ok" : " failed " + std::to_string(rv)));
        failed = failed || rv != CKR_OK;
        return rv == CKR_OK;
    };
    CK_SESSION_HANDLE s = cv5test::openSession(f, slot);
    const char* pin = std::getenv("CV5_PEER_PIN");
    // Without a login nothing later can run, so this ends the run at once, as does a failed key
    // generation below.
    if (!s || !pin || !step("login", cv5test::loginUser(f, s, pin)))
        return 1;

    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // A 1024-bit modulus gives 128-byte signatures and ciphertexts, which fit the 256-byte
    // buffers.
    CK_ULONG bits = 1024;
    CK_BBOOL no = CK_FALSE;
    // With CKA_TOKEN false the keys are session objects and leave no trace in the token's state.
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &no, 1}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &no, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    if (!step("generate", f->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 1, &pub, &priv)))
        return 1;

    // Only the first three bytes are set; the other 29 are zero.
    CK_BYTE data[32] = {1, 2, 3};
    // PSS with SHA-256, MGF1 over SHA-256 and a 32-byte salt.
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM signs[] = {{CKM_SHA256_RSA_PKCS, nullptr, 0},
                            {CKM_RSA_PKCS, nullptr, 0},
                            {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}};
    // Each mechanism signs with the private key and verifies with the public one; len carries the
    // signature's length from C_Sign into C_Verify.
    for (auto& m : signs) {
        CK_BYTE sig[256];
        CK_ULONG len = sizeof sig;
        const std::string name = "mechanism " + std::to_string(m.mechanism);
        if (step(name + " sign init", f->C_SignInit(s, &m, priv)) &&
            step(name + " sign", f->C_Sign(s, data, sizeof data, sig, &len)) &&
            step(name + " verify init", f->C_VerifyInit(s, &m, pub)))
            step(name + " verify", f->C_Verify(s, data, sizeof data, sig, len));
    }
    // OAEP over SHA-256 with an empty label.
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM oaepMech{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    CK_BYTE cipher[256], plain[256];
    CK_ULONG cipherLen = sizeof cipher, plainLen = sizeof plain;
    // Encrypts the first 16 bytes of data. For a 128-byte modulus, OAEP with SHA-256 allows at
    // most 128 - 2·32 - 2 = 62 bytes, so 16 fits.
    if (step("encrypt init", f->C_EncryptInit(s, &oaepMech, pub)) &&
        step("encrypt", f->C_Encrypt(s, data, 16, cipher, &cipherLen)) &&
        step("decrypt init", f->C_DecryptInit(s, &oaepMech, priv)) &&
        step("decrypt", f->C_Decrypt(s, cipher, cipherLen, plain, &plainLen)))
        step("round trip", plainLen == 16 && std::memcmp(plain, data, 16) == 0 ? CKR_OK : CKR_GENERAL_ERROR);
    // EC keys: generation, ECDSA and ECDH build their OpenSSL keys from the token's numbers too.
    const CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
    CK_BBOOL yes = CK_TRUE;
    CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE ecPubT[] = {{CKA_EC_PARAMS, const_cast<CK_BYTE*>(p256), sizeof p256}, {CKA_TOKEN, &no, 1}};
    // CKA_DERIVE on the private key is what permits the ECDH derivation below.
    CK_ATTRIBUTE ecPrivT[] = {{CKA_TOKEN, &no, 1}, {CKA_DERIVE, &yes, 1}};
    CK_OBJECT_HANDLE ecPub = 0, ecPriv = 0;
    // If EC generation fails, ECDSA and ECDH are skipped, but the failure still makes the run end
    // with "failed".
    if (step("ec generate", f->C_GenerateKeyPair(s, &ecGen, ecPubT, 2, ecPrivT, 2, &ecPub, &ecPriv))) {
        CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0};
        CK_BYTE sig[64];
        CK_ULONG len = sizeof sig;
        if (step("ecdsa sign init", f->C_SignInit(s, &ecdsa, ecPriv)) &&
            step("ecdsa sign", f->C_Sign(s, data, sizeof data, sig, &len)) &&
            step("ecdsa verify init", f->C_VerifyInit(s, &ecdsa, ecPub)))
            step("ecdsa verify", f->C_Verify(s, data, sizeof data, sig, len));
        // C_GetAttributeValue replaces ulValueLen with the point's real length, and the ECDH
        // parameters use that length.
        CK_BYTE point[80];
        CK_ATTRIBUTE pointAttr{CKA_EC_POINT, point, sizeof point};
        CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
        CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
        CK_ULONG secretLen = 32;
        CK_ATTRIBUTE secretT[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                  {CKA_KEY_TYPE, &generic, sizeof generic},
                                  {CKA_VALUE_LEN, &secretLen, sizeof secretLen},
                                  {CKA_TOKEN, &no, 1}};
        CK_OBJECT_HANDLE secret = 0;
        if (step("ec point", f->C_GetAttributeValue(s, ecPub, &pointAttr, 1))) {
            // CKD_NULL takes the raw shared secret with no key derivation function and no shared
            // data. The peer point is the key pair's own public point.
            CK_ECDH1_DERIVE_PARAMS ecdh{CKD_NULL, 0, nullptr, pointAttr.ulValueLen, point};
            CK_MECHANISM derive{CKM_ECDH1_DERIVE, &ecdh, sizeof ecdh};
            // The result is a 32-byte generic secret held only as a session object.
            step("ecdh derive", f->C_DeriveKey(s, &derive, ecPriv, secretT, 4, &secret));
        }
    }
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_BYTE digest[32];
    CK_ULONG digestLen = sizeof digest;
    if (step("digest init", f->C_DigestInit(s, &sha)))
        step("digest", f->C_Digest(s, data, sizeof data, digest, &digestLen));
    // The plaintext buffer is reused for 16 random bytes.
    step("random", f->C_GenerateRandom(s, plain, 16));
    // The last line sums up the run: "failed" and exit 1 if any step failed, "done" and 0
    // otherwise.
    say(failed ? "failed" : "done");
    return failed ? 1 : 0;
}

} // namespace

// Exit codes: 2 for a missing or unknown command or a wrong argument count, 1 when the module
// cannot be loaded or initialised, otherwise the command's own result.
int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    // As an OpenSSL program starts: its configuration, and the engines it makes the default, first.
    if (std::strcmp(argv[1], "crypto-round") == 0)
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ENGINE_DYNAMIC, nullptr);
    cv5test::P11 p11("libcv5csp11.so"); // by name, as the programs load it
    // The module is initialised with default arguments before the command is even recognised, so
    // an unknown command still loads it before returning 2.
    if (!p11.ok() || p11.f->C_Initialize(nullptr) != CKR_OK) {
        say("error init " + p11.error);
        return 1;
    }
    const std::string cmd = argv[1];
    if (cmd == "poll-slot")
        return pollSlot(p11.f);
    if (cmd == "wait-aux" && argc == 3)
        return waitAux(p11.aux, std::atoi(argv[2]));
    if (cmd == "create-data" && argc == 5)
        return createData(p11.f, std::strtoul(argv[2], nullptr, 10), std::atol(argv[3]), argv[4]);
    if (cmd == "churn-data" && argc == 4)
        return churnData(p11.f, std::strtoul(argv[2], nullptr, 10), argv[3]);
    if (cmd == "crypto-round" && argc == 3)
        return cryptoRound(p11.f, std::strtoul(argv[2], nullptr, 10));
    if (cmd == "read-label" && argc == 4)
        return readLabel(p11.f, std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
    return 2;
}
