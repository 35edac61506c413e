// Random numbers from OpenSSL's generator of the token's own context, and the legacy parallel-function calls.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "vtoken/core/crypto_context.h"
#include "vtoken/module/module.h"

namespace cv5::vtoken {

// Fills data with length bytes from the random generator of the token's crypto context, once the
// session binds under the module mutex. A null buffer with zero length succeeds and writes
// nothing.
CK_RV Module::generateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!data && length > 0)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < length;) {
        // Requests go in pieces of at most 1 << 20 bytes; for example, 3,000,000 bytes go as
        // 1048576, 1048576 and then 902848.
        const int chunk = static_cast<int>(std::min<CK_ULONG>(length - done, 1 << 20));
        // A failing piece returns at once, and bytes from earlier pieces stay written in data.
        if (RAND_bytes_ex(cryptoContext(), data + done, static_cast<size_t>(chunk), 0) != 1)
            return CKR_FUNCTION_FAILED;
        done += static_cast<CK_ULONG>(chunk);
    }
    return CKR_OK;
}

CK_RV Module::seedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG length) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    if (!seed && length > 0)
        return CKR_ARGUMENTS_BAD;
    // Mixed in as extra input; the generator stays seeded from the system as well.
    for (CK_ULONG done = 0; done < length;) {
        const int chunk = static_cast<int>(std::min<CK_ULONG>(length - done, 1 << 20));
        // Each piece goes in as additional input to a reseed of the context's public generator; no
        // entropy buffer is passed.
        EVP_RAND_reseed(RAND_get0_public(cryptoContext()), 0, nullptr, 0, seed + done,
                        static_cast<size_t>(chunk));
        done += static_cast<CK_ULONG>(chunk);
    }
    return CKR_OK;
}

// Binding still runs, so a bad session reports its own error; a good one always gets
// CKR_FUNCTION_NOT_PARALLEL.
CK_RV Module::notParallel(CK_SESSION_HANDLE session) {
    std::lock_guard<std::mutex> guard(mutex_);
    Bound b;
    if (CK_RV rv = bindLocked(session, b); rv != CKR_OK)
        return rv;
    return CKR_FUNCTION_NOT_PARALLEL;
}

} // namespace cv5::vtoken
