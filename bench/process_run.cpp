// Starting a tool and collecting its output: our runner (posix_spawn, both streams drained by
// poll) against popen (a shell, standard output only) for a silent child and one that writes
// 64 MiB to standard output; and our runner alone on one 200 MiB line of standard error.
#include <cstdio>
#include <string>
#include <string_view>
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

// 200 MiB on standard error without a line feed, read the way the engine's is: through a line
// sink, with only a tail kept. Each byte is looked at once and nothing grows with the stream.
void stderr_long_line_ours(benchmark::State& state) {
    const std::vector<std::string> args = {"-c", "head -c 209715200 /dev/zero >&2; exit 1"};
    for (auto _ : state) {
        std::size_t lines = 0;
        velmora::platform::ProcessOptions options;
        options.stderr_limit = 4097;
        options.stderr_line = [&](std::string_view) { ++lines; };
        auto output = velmora::platform::run_process("sh", args, options);
        if (!output || output->exit_code != 1 || lines != 1 || output->stderr_text.size() != 4097)
            state.SkipWithError("sh failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 209715200);
}

}  // namespace

BENCHMARK(silent_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(silent_popen)->Unit(benchmark::kMicrosecond);
BENCHMARK(chatty_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(chatty_popen)->Unit(benchmark::kMillisecond);
BENCHMARK(stderr_long_line_ours)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
