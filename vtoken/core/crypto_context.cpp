#include "vtoken/core/crypto_context.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace cv5::vtoken {

OSSL_LIB_CTX* cryptoContext() {
    // Never freed: the module stays mapped until the process ends and a call may still run then.
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        // Without its provider every fetch fails, and the calls report that; no fallback to the host's.
        if (ctx)
            OSSL_PROVIDER_load(ctx, "default");
        return ctx;
    }();
    return context;
}

} // namespace cv5::vtoken
