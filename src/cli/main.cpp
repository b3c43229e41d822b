// velmora_cli: the core's commands from a terminal, without a window.
#include <cstdio>
#include <future>
#include <span>
#include <string>
#include <vector>

#include "cli/task_threads.h"
#include "cli/upscale_command.h"
#include "commands/dispatch.h"
#include "upscale/app_context.h"

namespace {

constexpr const char* usage_text =
    "Usage:\n"
    "  velmora_cli call NAME [JSON-ARGS]   run one command; its JSON reply goes to stdout,\n"
    "                                      an error text to stderr (exit status 1)\n"
    "  velmora_cli upscale ...             upscale images (velmora_cli upscale --help)\n"
    "  velmora_cli --help | --version\n"
    "\n"
    "Commands: copy_file, get_gpu_info, detect_gpu, upscale_image, upscale_batch,\n"
    "          save_file_dialog, open_folder_dialog, open_files_dialog (need the window)\n"
    "Example:\n"
    "  velmora_cli call detect_gpu\n"
    "  velmora_cli call copy_file '{\"src\":\"a.png\",\"dst\":\"b.jpg\"}'\n";

void print_line(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

int usage_error(const std::string& message) {
    print_line(stderr, "velmora_cli: " + message);
    std::fputs(usage_text, stderr);
    return 2;
}

int call(std::span<const std::string> words) {
    if (words.empty()) return usage_error("call needs a command name");
    if (words.size() > 2) return usage_error("call takes a command name and at most one JSON argument text");
    const std::string args_json = words.size() == 2 ? words[1] : std::string();

    velmora::Result<std::string> answer = velmora::fail("no reply");
    {
        velmora::cli::TaskThreads threads;
        velmora::commands::Host host{velmora::upscale::default_app_context(), threads.executor(), nullptr};
        std::promise<velmora::Result<std::string>> replied;
        auto reply = replied.get_future();
        velmora::commands::dispatch(host, words[0], args_json,
                                    [&replied](velmora::Result<std::string> r) { replied.set_value(std::move(r)); });
        answer = reply.get();
    }  // every task thread has ended here

    if (answer) {
        print_line(stdout, *answer);
        return 0;
    }
    print_line(stderr, answer.error());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (words.empty()) return usage_error("missing subcommand");
    const std::string& first = words[0];
    const auto rest = std::span<const std::string>(words).subspan(1);
    if (first == "--help" || first == "-h") {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (first == "--version") {
        std::puts("velmora_cli 1.0.0");
        return 0;
    }
    if (first == "call") return call(rest);
    if (first == "upscale") {
        velmora::cli::TaskThreads threads;
        velmora::commands::Host host{velmora::upscale::default_app_context(), threads.executor(), nullptr};
        return velmora::cli::run_upscale_command(host, rest);
    }
    return usage_error("unknown subcommand " + first);
}
