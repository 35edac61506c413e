// Parsing the registry file: many keys (each with a value), and one binary value continued over many
// lines. The goal is linear time: 100,000 keys well under a second.
#include <benchmark/benchmark.h>

#include <string>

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

} // namespace

BENCHMARK_MAIN();
