/*
 * Builds throwaway state directories for the virtual token and loads the module for the
 * benchmarks. makeTokenDir makes a unique temporary folder and points CV5_VTOKEN_DIR at its vtoken
 * subfolder. In one store transaction it writes an initialised token with the bench user PIN, then
 * lets the caller's filler add objects in that same transaction. The object-count overload fills
 * the token with certificate objects in batches. removeTokenDir deletes the whole temporary
 * folder, and Module loads the library beside the running program and exposes its function tables.
 */
#include "bench_support.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "pkcs11/objects.h"
#include "process_spawn.h"
#include "vtoken/core/pin.h"
#include "vtoken/core/store.h"
#include "vtoken/core/templates.h"
#include "vtoken/core/token_ops.h"

namespace cv5bench {

using namespace cv5::vtoken;

std::filesystem::path makeTokenDir(const std::string& serial, const std::string& label,
                                   const TokenFiller& fill) {
    // An unset or empty TMPDIR falls back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/cv5bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy rather
    // than the string's own buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    // The state lives in a vtoken subfolder, so removeTokenDir can delete the parent along with
    // anything callers place beside it.
    std::filesystem::path dir = std::filesystem::path(buf.data()) / "vtoken";
    setenv("CV5_VTOKEN_DIR", dir.c_str(), 1);
    Store store(dir);
    if (store.open() != CKR_OK)
        throw std::runtime_error("cannot open the state directory");
    store.update([&](Transaction& tx) {
        Token t;
        t.serial = serial;
        t.label = label;
        // A memory ceiling of 2^32 bytes (4 GiB); addObjectsInBatches copies it into each scratch
        // batch token.
        t.totalMemory = 1ULL << 32;
        t.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
        setPin(t.user, kUserPin, kDefaultUserTries);
        tx.state.tokens.push_back(std::move(t));
        // Taken after the push because t has been moved from; insertToken and fill both work on
        // the stored copy, inside the same transaction.
        Token& token = tx.state.tokens.back();
        insertToken(tx, token, 1);
        fill(tx, token);
        return CKR_OK;
    });
    return dir;
}

AttributeMap certificateObject(int i) {
    AttributeMap given;
    given[CKA_CLASS] = ulongBytes(CKO_CERTIFICATE);
    given[CKA_TOKEN] = boolBytes(true);
    given[CKA_PRIVATE] = boolBytes(false);
    const std::string label = "Certificate " + std::to_string(i);
    given[CKA_LABEL] = Bytes(label.begin(), label.end());
    // The id byte cycles through the letters: object 0 gets 'A' and object 27 gets 'B'.
    given[CKA_ID] = Bytes(36, static_cast<uint8_t>('A' + i % 26));
    given[CKA_VENDOR_CONTAINER_NAME] = Bytes(37, 'C');
    given[CKA_SUBJECT] = Bytes(80, 0x30);
    given[CKA_ISSUER] = Bytes(80, 0x31);
    // The last byte is i truncated to 8 bits, so serial numbers repeat every 256 objects; object
    // 300 gets 44.
    given[CKA_SERIAL_NUMBER] = Bytes{0x02, 0x01, static_cast<uint8_t>(i)};
    given[CKA_VALUE] = Bytes(1200, 0x30);
    AttributeMap attrs;
    if (buildObject(given, kDefaultMaxRsaBits, attrs) != CKR_OK)
        throw std::runtime_error("object template refused");
    return attrs;
}

void addObjectsInBatches(Transaction& tx, Token& token, int count, const ObjectMaker& make) {
    constexpr int kBatch = 64;
    // A count of 100 makes one batch of 64 and one of 36; a count of 0 adds nothing.
    for (int first = 0; first < count; first += kBatch) {
        // A scratch token with the same memory ceiling collects each batch before it joins the
        // real token.
        Token batch;
        batch.totalMemory = token.totalMemory;
        for (int i = first; i < count && i < first + kBatch; ++i) {
            CK_OBJECT_HANDLE h;
            if (addObject(tx, batch, make(i), h) != CKR_OK)
                throw std::runtime_error("object refused");
        }
        // The handles came from the state's counter; only this process's copy of the state is bypassed.
        token.objects.merge(batch.objects);
        token.objects.settle();
        token.usedBytes += batch.usedBytes;
    }
}

std::filesystem::path makeTokenDir(int objectCount) {
    return makeTokenDir("BENCH-1", "Bench", [objectCount](Transaction& tx, Token& token) {
        addObjectsInBatches(tx, token, objectCount, certificateObject);
    });
}

void removeTokenDir(const std::filesystem::path& dir) {
    std::error_code ec;
    // Removes the cv5bench-XXXXXX folder above dir, with everything placed beside it; failures are
    // swallowed through the error_code rather than thrown.
    std::filesystem::remove_all(dir.parent_path(), ec);
}

std::vector<CK_OBJECT_HANDLE> allObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session) {
    return cv5::pkcs11::findObjects(f, session);
}

Module::Module() {
    // A load failure throws with the loader's own error text, so a benchmark never runs with a
    // null function list.
    if (!loader.load(cv5test::binPath("libcv5csp11.so")))
        throw std::runtime_error(loader.error().text());
    f = loader.functions();
    aux = loader.auxTable();
}

} // namespace cv5bench
