// Attribute reads over a token of 1,000 objects, the way the catalogue and
// the daemon read them: lengths first, then values.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_support.h"
#include "pkcs11/vendor.h"
#include "vtoken/core/store.h"

namespace {

// The token is built with this many objects, and BM_CatalogueOf1000Objects expects its search to
// find exactly this many, so changing it changes both.
constexpr int kObjects = 1000;

// dir is declared before module, so the token directory is made before the module is constructed,
// and the handles are gathered only after the session is open.
struct Fixture {
    std::filesystem::path dir = cv5bench::makeTokenDir(kObjects);
    cv5bench::Module module;
    CK_SESSION_HANDLE session = 0;
    std::vector<CK_OBJECT_HANDLE> handles;

    Fixture() {
        // Slot 1 holds the token; the read-write session and the handle list are then shared by
        // every benchmark below.
        module.f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
        handles = cv5bench::allObjects(module.f, session);
    }
    ~Fixture() { cv5bench::removeTokenDir(dir); }
};

// A function-local static is built on the first call and shared by all four benchmarks in this
// process; its destructor removes the token directory at exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// One object's three catalogue attributes: two calls.
void BM_ReadThreeAttributes(benchmark::State& state) {
    auto& fx = fixture();
    auto* f = fx.module.f;
    // The second call keeps the lengths the first call wrote into each ulValueLen, so each buffer
    // must hold at least that many bytes.
    std::vector<uint8_t> a(256), b(256), c(256);
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps around the handle list; with 1,000 handles, iteration 1,000 reads
        // handles[0] again, so reads spread over every object.
        const CK_OBJECT_HANDLE h = fx.handles[i++ % fx.handles.size()];
        CK_ATTRIBUTE t[] = {
            {CKA_VENDOR_CONTAINER_NAME, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
        // With pValue null, this call only reports each attribute's length; its return value is
        // not used.
        f->C_GetAttributeValue(fx.session, h, t, 3);
        t[0].pValue = a.data();
        t[1].pValue = b.data();
        t[2].pValue = c.data();
        if (f->C_GetAttributeValue(fx.session, h, t, 3) != CKR_OK)
            state.SkipWithError("attribute read failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadThreeAttributes);

// The certificate value (1,200 bytes) of one object.
void BM_ReadCertificateValue(benchmark::State& state) {
    auto& fx = fixture();
    auto* f = fx.module.f;
    // 4096 bytes holds the 1,200-byte value whose length the first call reports.
    std::vector<uint8_t> value(4096);
    size_t i = 0;
    for (auto _ : state) {
        const CK_OBJECT_HANDLE h = fx.handles[i++ % fx.handles.size()];
        CK_ATTRIBUTE t{CKA_VALUE, nullptr, 0};
        f->C_GetAttributeValue(fx.session, h, &t, 1);
        t.pValue = value.data();
        if (f->C_GetAttributeValue(fx.session, h, &t, 1) != CKR_OK)
            state.SkipWithError("attribute read failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadCertificateValue);

// A whole catalogue pass: search all 1,000 objects one handle at a time,
// read the class and the three attributes of each.
void BM_CatalogueOf1000Objects(benchmark::State& state) {
    auto& fx = fixture();
    auto* f = fx.module.f;
    std::vector<uint8_t> a(256), b(256), c(256);
    for (auto _ : state) {
        CK_BBOOL yes = CK_TRUE;
        // This matches every token object; ulValueLen 1 is the size of one CK_BBOOL.
        CK_ATTRIBUTE search{CKA_TOKEN, &yes, 1};
        f->C_FindObjectsInit(fx.session, &search, 1);
        CK_OBJECT_HANDLE h;
        CK_ULONG n = 0;
        int seen = 0;
        // One handle per call; the loop ends when n is 0 (nothing left) or on any error return.
        while (f->C_FindObjects(fx.session, &h, 1, &n) == CKR_OK && n == 1) {
            CK_ULONG cls = 0;
            CK_ATTRIBUTE classAttr{CKA_CLASS, &cls, sizeof cls};
            f->C_GetAttributeValue(fx.session, h, &classAttr, 1);
            CK_ATTRIBUTE t[] = {
                {CKA_VENDOR_CONTAINER_NAME, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
            f->C_GetAttributeValue(fx.session, h, t, 3);
            t[0].pValue = a.data();
            t[1].pValue = b.data();
            t[2].pValue = c.data();
            f->C_GetAttributeValue(fx.session, h, t, 3);
            ++seen;
        }
        f->C_FindObjectsFinal(fx.session);
        if (seen != kObjects)
            state.SkipWithError("wrong object count");
    }
    // One item per object, so the rate reads as objects per second.
    state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_CatalogueOf1000Objects)->Unit(benchmark::kMillisecond);

// The first read after another process wrote: the state of 1,000 objects is
// read and decoded again (two stores stand for the two processes).
void BM_ReloadAfterForeignWrite(benchmark::State& state) {
    auto& fx = fixture();
    // Two stores on one directory stand for two processes, each with its own view of the state.
    cv5::vtoken::Store writer(fx.dir);
    cv5::vtoken::Store reader(fx.dir);
    writer.open();
    reader.open();
    std::shared_ptr<const cv5::vtoken::State> current;
    for (auto _ : state) {
        state.PauseTiming();
        // The writer's commit runs outside the timed part, so only the reader's next current()
        // call is measured.
        writer.update([](cv5::vtoken::Transaction&) { return CKR_OK; });
        state.ResumeTiming();
        if (reader.current(current) != CKR_OK || current->tokens.empty())
            state.SkipWithError("reload failed");
    }
}
BENCHMARK(BM_ReloadAfterForeignWrite)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
