// Starting a tool and collecting its output: our runner (posix_spawn, both streams drained by
// poll) against popen (a shell, standard output only) for a silent child and one that writes
// 64 MiB to standard output.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/platform.h"

namespace {

void silent_ours(benchmark::State& state) {
    for (auto _ : state) {
        auto output = velmora::platform::run_process("true", {});
        if (!output || output->exit_code != 0) state.SkipWithError("true failed");
    }
}

void silent_popen(benchmark::State& state) {
    for (auto _ : state) {
        std::FILE* pipe = ::popen("true", "r");
        if (!pipe || ::pclose(pipe) != 0) state.SkipWithError("true failed");
    }
}

const std::vector<std::string> kChatty = {"-c", "67108864", "/dev/zero"};

void chatty_ours(benchmark::State& state) {
    for (auto _ : state) {
        auto output = velmora::platform::run_process("head", kChatty);
        if (!output || output->stdout_text.size() != 67108864) state.SkipWithError("head failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 67108864);
}

void chatty_popen(benchmark::State& state) {
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        std::FILE* pipe = ::popen("head -c 67108864 /dev/zero", "r");
        std::string text;
        for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
            text.append(buffer.data(), got);
        if (::pclose(pipe) != 0 || text.size() != 67108864) state.SkipWithError("head failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 67108864);
}

}  // namespace

BENCHMARK(silent_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(silent_popen)->Unit(benchmark::kMicrosecond);
BENCHMARK(chatty_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(chatty_popen)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
