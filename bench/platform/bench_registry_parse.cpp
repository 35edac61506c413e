// Parsing the registry file: many keys (each with a value), one binary value continued over many
// lines, and one deep key. The goal is linear time and memory: 100,000 keys well under a second, a
// key line of 40,000 levels in proportion to its 80 KB. Then a reader's repeated queries of an
// unchanged file, which should cost far less than a parse each.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/registry_file.h"

namespace {

using namespace cv5::platform::regfile;

std::string manyKeys(int keys) {
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    for (int i = 0; i < keys; ++i)
        text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant\\Keys\\Key" + std::to_string(i) + "]\n\"Value\"=\"" +
                std::to_string(i) + "\"\n\n";
    return text;
}

std::string longList(int lines) {
    std::string text =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillant]\n\"Blob\"=hex:00";
    for (int i = 0; i < lines; ++i)
        text += ",\\\n  01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18";
    return text + "\n";
}

void parseOrFail(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        ParseError error;
        auto doc = parse(text, error);
        if (!doc) {
            state.SkipWithError(error.message.c_str());
            return;
        }
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_RegistryParseKeys(benchmark::State& state) {
    parseOrFail(state, manyKeys(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_RegistryParseKeys)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RegistryParseContinuedList(benchmark::State& state) {
    parseOrFail(state, longList(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_RegistryParseContinuedList)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

std::string deepKey(int levels) {
    std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE";
    for (int i = 0; i < levels; ++i)
        text += "\\k";
    return text + "]\n\"v\"=dword:00000001\n";
}

void BM_RegistryParseDeepKey(benchmark::State& state) {
    parseOrFail(state, deepKey(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_RegistryParseDeepKey)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// One value queried again and again through one open key, the file holding range(0) keys.
void BM_RegistryQueryUnchangedFile(benchmark::State& state) {
    std::string folder = (std::filesystem::temp_directory_path() / "cv5-bench-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path file = std::filesystem::path(folder) / "HKLM.reg";
    std::ofstream(file, std::ios::binary) << manyKeys(static_cast<int>(state.range(0)));
    cv5::platform::RegistryKey key(file);
    if (key.open("SOFTWARE\\Quillant\\Keys\\Key7", cv5::platform::RegistryKey::Access::Read) != 0) {
        state.SkipWithError("key not found");
    } else {
        for (auto _ : state) {
            auto value = key.queryString("Value");
            benchmark::DoNotOptimize(value);
        }
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RegistryQueryUnchangedFile)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
