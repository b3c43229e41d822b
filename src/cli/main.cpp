// velmora_cli: the core's commands from a terminal, without a window.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "base/version.h"
#include "cli/stop_signals.h"
#include "cli/task_threads.h"
#include "cli/upscale_command.h"
#include "commands/dispatch.h"
#include "engine/app_context.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

// The words after the program name, as UTF-8.
std::vector<std::string> command_words(int argc, char** argv) {
#ifdef _WIN32
    // argv is in the ANSI code page there; paths must reach the commands as UTF-8.
    (void)argc;
    (void)argv;
    // The replies are UTF-8, so the console has to decode its output as such.
    SetConsoleOutputCP(CP_UTF8);
    int count = 0;
    // The wide command line keeps characters that the ANSI code page cannot express. If splitting
    // it fails, the pointer is null and the list of words stays empty, which main reports as a
    // missing subcommand.
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> words;
    for (int i = 1; wide && i < count; ++i) words.push_back(velmora::utf16_to_utf8(std::wstring_view(wide[i])));
    // The array and its strings are one block that the caller must release with LocalFree.
    if (wide) LocalFree(wide);
    return words;
#else
    // argc may be 0; the range is then empty instead of starting past its end.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
}

// "Commands: a, b, ..." with the dispatch's names, in lines of at most `width` characters, the
// later ones indented under the first name.
std::string command_list(std::size_t width) {
    constexpr std::string_view head = "Commands: ";
    const auto names = velmora::commands::command_names();
    std::string out;
    std::string line(head);
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string word(names[i]);
        if (i + 1 < names.size()) word += ',';
        // The 1 is the space before the word. At width 90, a line of 80 takes a word of 9 (80 + 1
        // + 9 = 90), while a word of 10 starts a new line. The first word on a line is placed
        // without this check, however long it is.
        if (line.size() > head.size() && line.size() + 1 + word.size() > width) {
            out += line + '\n';
            // Ten spaces, as long as the heading, so a size equal to the heading's means "no word
            // yet" on every line.
            line.assign(head.size(), ' ');
        } else if (line.size() > head.size()) {
            line += ' ';
        }
        line += word;
    }
    return out + line + '\n';
}

const std::string& usage_text() {
    static const std::string text =
        "Usage:\n"
        "  velmora_cli call NAME [JSON-ARGS]   run one command; its JSON reply goes to stdout,\n"
        "                                      an error text to stderr (exit status 1)\n"
        "  velmora_cli upscale ...             upscale images (velmora_cli upscale --help)\n"
        "  velmora_cli --help | --version\n"
        "\n" +
        command_list(90) +
        "          (the dialogs need the window)\n"
        "SIGINT and SIGTERM cancel a running upscale (exit status 130 and 143).\n"
        "Example:\n"
        "  velmora_cli call detect_gpu\n"
        "  velmora_cli call copy_file '{\"src\":\"a.png\",\"dst\":\"b.jpg\"}'\n";
    return text;
}

// Writes by length, so a zero byte in the text does not cut it short.
void print_line(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Status 2 tells a wrong command line apart from a command that failed, which gives 1.
int usage_error(const std::string& message) {
    print_line(stderr, "velmora_cli: " + message);
    std::fputs(usage_text().c_str(), stderr);
    return 2;
}

// Runs one command and blocks until it has replied, whichever thread the reply comes from. The
// signals are set up before the task threads, so that those threads inherit the blocked mask.
int call(std::span<const std::string> words) {
    if (words.empty()) return usage_error("call needs a command name");
    if (words.size() > 2) return usage_error("call takes a command name and at most one JSON argument text");
    const std::string args_json = words.size() == 2 ? words[1] : std::string();

    velmora::Result<std::string> answer = velmora::fail("no reply");
    // The executor is still empty, as its threads may start only after the signals object exists.
    // The host is declared before that object because the stop function refers to it and must not
    // outlive it.
    velmora::commands::Host host{velmora::engine::default_app_context(), {}, nullptr};
    // A stop request cancels the upscale jobs; with none running it ends the process at once.
    velmora::cli::StopSignals signals([&host](int signal) {
        // std::_Exit runs no destructors or exit handlers, which fits here: the stop function runs
        // on another thread while this one may still be waiting for the reply.
        if (velmora::commands::cancel_all_jobs(host) == 0) std::_Exit(velmora::cli::StopSignals::exit_status(signal));
    });
    {
        velmora::cli::TaskThreads threads;
        host.background = threads.executor();
        std::promise<velmora::Result<std::string>> replied;
        auto reply = replied.get_future();
        // The promise takes a single reply; a second set_value would throw.
        velmora::commands::dispatch(host, words[0], args_json,
                                    [&replied](velmora::Result<std::string> r) { replied.set_value(std::move(r)); });
        answer = reply.get();
    }  // every task thread has ended here

    // The signal decides the status only if the command failed. One that succeeded in spite of it
    // still prints its reply and returns 0.
    if (const int signal = signals.received(); signal && !answer) {
        print_line(stderr, answer.error());
        return velmora::cli::StopSignals::exit_status(signal);
    }
    if (answer) {
        print_line(stdout, *answer);
        return 0;
    }
    print_line(stderr, answer.error());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words = command_words(argc, argv);
    if (words.empty()) return usage_error("missing subcommand");
    const std::string& first = words[0];
    // A view into words, which therefore has to live until the subcommand returns.
    const auto rest = std::span<const std::string>(words).subspan(1);
    if (first == "--help" || first == "-h") {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (first == "--version") {
        std::printf("velmora_cli %s\n", velmora::version);
        return 0;
    }
    if (first == "call") return call(rest);
    if (first == "upscale") {
        velmora::cli::StopTarget target;
        // The order of these declarations matters: destruction runs backwards, so the task threads
        // end before the signals object, and the target outlives the function that uses it.
        velmora::cli::StopSignals signals([&target](int) { target.cancel(); });
        velmora::cli::TaskThreads threads;
        velmora::commands::Host host{velmora::engine::default_app_context(), threads.executor(), nullptr};
        const int status = velmora::cli::run_upscale_command(host, rest, target);
        // Unlike in call, a received signal replaces the status even when the upscale itself
        // reported success.
        if (const int signal = signals.received()) return velmora::cli::StopSignals::exit_status(signal);
        return status;
    }
    return usage_error("unknown subcommand " + first);
}
