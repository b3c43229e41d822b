/*
 * Runs the upscale subcommand: it turns the arguments into a batch request, expands folders into
 * image files, hands the request to upscale_batch and prints a line per image and a closing tally.
 * Parser and help text read the same defaults and name tables, so a changed default or a new name
 * shows up in both. During the batch, control comes back through the observer's callbacks and, on
 * a terminal, a progress sink; these refer to locals of run_upscale_command and are valid only
 * while it runs. A problem found before the batch starts gives status 2, a failed batch or image
 * gives 1.
 */
#include "cli/upscale_command.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/name_table.h"
#include "image/file_format.h"
#include "image/output_format.h"
#include "platform/path_text.h"
#include "upscale/batch.h"
#include "upscale/job_plan.h"
#include "wire/records.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

// The defaults of every option; the help shows these.
wire::JobOptions default_options() {
    // parse starts from these values and make_usage prints them. make_usage dereferences
    // target_size, output_format and jpg_quality unchecked, so those three must keep a value here.
    // Designated initializers must also follow the order in which the struct declares its fields.
    return {.model = "realesrgan-x4plus",
            .scale = 4,
            .target_size = 3000,
            .fit_mode = upscale::kDefaultFitMode,
            .output_format = upscale::kDefaultOutputFormat,
            .jpg_quality = upscale::kDefaultQuality,
            .force_cpu = false};
}

// The JPEG qualities --quality takes.
constexpr unsigned kQualityMin = 1, kQualityMax = 100;

// The factors --scale takes, as it spells them.
constexpr std::array<EnumName<std::uint8_t>, 2> kScaleNames = {{{"2", 2}, {"4", 4}}};

// What the picture looks like in its square with each fit mode.
std::string_view fit_mode_help(wire::FitMode mode) {
    // Without a default case the compiler can warn when a mode is added and has no text here; at
    // run time such a mode gets the empty text below.
    switch (mode) {
        case wire::FitMode::fill_black: return "whole picture, black borders";
        case wire::FitMode::crop_center: return "fill the square, cut the overhang";
        case wire::FitMode::stretch: return "fill the square, ignore the aspect ratio";
        case wire::FitMode::none: return "keep the enlarged size (only drops transparency)";
    }
    return {};
}

// The names in table order joined by `separator`: "jpg|png".
template <class E, std::size_t N>
std::string joined_names(const std::array<EnumName<E>, N>& table, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += separator;
        out += table[i].name;
    }
    return out;
}

// The names of scales, fit modes and formats come from the tables the parser matches against. The
// model names are written out by hand, and the parser takes any non-empty model name, so this list
// has to be kept up separately.
std::string make_usage() {
    const wire::JobOptions defaults = default_options();
    std::string out =
        "Usage: velmora_cli upscale [options] -o DIR FILE...\n"
        "\n"
        "Enlarges every FILE and writes NAME_SUFFIX.EXT into DIR (created with its parents when\n"
        "missing). SUFFIX is the target size, or \"upscaled\" without one. A FILE that is a folder\n"
        "stands for the image files below it, in name order, each result in the same subfolder of\n"
        "DIR; hidden files, files that are no image and links out of the folder are skipped.\n"
        "The images run on the graphics engine when one is found next to the program (one engine\n"
        "run for all of them), on the processor otherwise.\n"
        "\n"
        "Options:\n";
    // An option's spelling in its column, its text beside it; an empty spelling continues the
    // text of the option above.
    const auto line = [&out](std::string_view spelling, std::string_view text) {
        constexpr std::size_t text_column = 23;
        std::string left = "  " + std::string(spelling);
        // Pads to the text column but leaves at least one space. "--cpu" makes 7 characters with
        // its indent and is filled to 23; a spelling of 21 characters or more already reaches the
        // column, so it gets a single space and its text starts further right.
        left.resize(std::max(left.size() + 1, text_column), ' ');
        out += left;
        out += text;
        out += '\n';
    };
    line("-o, --output DIR", "folder for the results (required)");
    line("--model M", "engine model (default " + defaults.model + "; also realesrgan-x4plus-anime,");
    line("", "realesr-animevideov3-x4)");
    line("--scale " + joined_names(kScaleNames, "|"),
         "enlargement factor (default " + std::to_string(defaults.scale) + ")");
    line("--target N|none", "fit into an N x N square (default " + std::to_string(*defaults.target_size) +
                                "); none keeps the enlarged size");
    // The first mode shares its line with the option's spelling; the others pass an empty spelling
    // and so continue below it. A semicolon follows each mode but the last.
    for (std::size_t i = 0; i < wire::kFitModeNames.size(); ++i) {
        const auto& [name, mode] = wire::kFitModeNames[i];
        std::string text(name);
        if (mode == defaults.fit_mode) text += " (default)";
        text += ": ";
        text += fit_mode_help(mode);
        if (i + 1 < wire::kFitModeNames.size()) text += ';';
        line(i == 0 ? "--fit MODE" : "", text);
    }
    line("--format " + joined_names(image::kOutputFormatNames, "|"),
         "output format (default " + std::string(image::output_extension(*defaults.output_format)) + ")");
    line("--quality Q", "JPEG quality " + std::to_string(kQualityMin) + "-" + std::to_string(kQualityMax) +
                            " (default " + std::to_string(*defaults.jpg_quality) + ")");
    line("--cpu", "always enlarge on the processor, never start the engine");
    line("--skip-existing", "keep a result that is there already as a complete file (resume)");
    line("--strip", "write no metadata (colour profile, EXIF, XMP) into the results");
    line("-h, --help", "show this text");
    out += "\nExit status: 0 when every image was written, 1 when any failed, 2 for a usage error.\n";
    return out;
}

// What parse makes of the arguments. When help is set, parse stopped at that point and the other
// fields may be incomplete, so the caller has to test help before it uses them.
struct Options {
    wire::BatchRequest request;
    std::vector<std::string> files;
    bool help = false;
};

// The whole text must be one number within min and max. from_chars accepts no leading space or
// plus sign, and the check of `end` refuses trailing characters such as "80x". A number too large
// for T, such as 4294967296 for 32 bits, sets `ec` and is refused as well.
template <class T>
std::optional<T> parse_number(std::string_view text, T min, T max) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
    return value;
}

// "a, b or c" from a name table.
template <class E, std::size_t N>
std::string name_choices(const std::array<EnumName<E>, N>& table) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        // The last name is joined by " or ", those before it by a comma: three names read "a, b or
        // c", and the two scales read "2 or 4".
        if (i > 0) out += i + 1 == N ? " or " : ", ";
        out += table[i].name;
    }
    return out;
}

// The match is exact, including upper and lower case. A value not in the table gives a text such
// as: --scale takes 2 or 4, not "3".
template <class E, std::size_t N>
Result<E> parse_name(const std::array<EnumName<E>, N>& table, std::string_view option, const std::string& v) {
    if (auto value = enum_by_name(table, v)) return *value;
    return fail(std::string(option) + " takes " + name_choices(table) + ", not \"" + v + "\"");
}

using Request = wire::BatchRequest;

// An option that takes a value: its spellings and what the value sets.
struct ValuedOption {
    std::string_view short_name;  // may be empty
    std::string_view long_name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever they
    // set has to be reachable through `request`.
    Status (*apply)(const std::string& v, Request& request);
};

constexpr ValuedOption kValued[] = {
    {"-o", "--output",
     [](const std::string& v, Request& r) -> Status {
         if (v.empty()) return fail("the output folder must not be empty");
         r.output_dir = platform::path_from_utf8(v);
         return {};
     }},
    {"", "--model",
     [](const std::string& v, Request& r) -> Status {
         if (v.empty()) return fail("the model name must not be empty");
         r.options.model = v;
         return {};
     }},
    {"", "--scale",
     [](const std::string& v, Request& r) -> Status {
         // The macro assigns only on success; on failure it returns the error text from this
         // lambda, and the scale keeps its earlier value.
         VELMORA_ASSIGN_OR_RETURN(r.options.scale, parse_name(kScaleNames, "--scale", v));
         return {};
     }},
    {"", "--target",
     [](const std::string& v, Request& r) -> Status {
         if (v == "none") {
             // An empty target_size stands for "none". A size of 0 is no substitute, as the
             // minimum of 1 below refuses it.
             r.options.target_size.reset();
         } else if (auto n = parse_number<std::uint32_t>(v, 1, UINT32_MAX)) {
             r.options.target_size = *n;
         } else {
             return fail("--target takes a size in pixels or none, not \"" + v + "\"");
         }
         return {};
     }},
    {"", "--fit",
     [](const std::string& v, Request& r) -> Status {
         VELMORA_ASSIGN_OR_RETURN(r.options.fit_mode, parse_name(wire::kFitModeNames, "--fit", v));
         return {};
     }},
    {"", "--format",
     [](const std::string& v, Request& r) -> Status {
         VELMORA_ASSIGN_OR_RETURN(r.options.output_format, parse_name(image::kOutputFormatNames, "--format", v));
         return {};
     }},
    {"", "--quality",
     [](const std::string& v, Request& r) -> Status {
         auto q = parse_number<unsigned>(v, kQualityMin, kQualityMax);
         if (!q) {
             return fail("--quality takes a number from " + std::to_string(kQualityMin) + " to " +
                         std::to_string(kQualityMax) + ", not \"" + v + "\"");
         }
         // The range check above limits the number to 1 to 100, so the narrowing loses nothing.
         r.options.jpg_quality = static_cast<std::uint8_t>(*q);
         return {};
     }},
};

// Returns a pointer into the static table, or null for an unknown name. An empty short name means
// the option has none and is never compared.
const ValuedOption* find_valued(std::string_view name) {
    const auto found = std::find_if(std::begin(kValued), std::end(kValued), [&](const ValuedOption& o) {
        return name == o.long_name || (!o.short_name.empty() && name == o.short_name);
    });
    return found == std::end(kValued) ? nullptr : found;
}

// `args` must begin after the subcommand's own name, since the first element is already read as an
// option or a file. Arguments are taken from left to right into one request, so a repeated option
// overrides the earlier one, and the first error ends the parse.
Result<Options> parse(std::span<const std::string> args) {
    Options options;
    wire::BatchRequest& request = options.request;
    request.options = default_options();
    bool have_output = false;
    bool only_files = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as files. After "--" everything does, which is
        // how a file whose name begins with a dash can be given: "-- -x.png".
        if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
            options.files.push_back(arg);
        } else if (arg == "--") {
            only_files = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
            // Returns before the checks for an output folder and files, so help works without
            // either. An error in an earlier argument is still reported instead.
            return options;
        } else if (arg == "--cpu") {
            request.options.force_cpu = true;
        } else if (arg == "--skip-existing") {
            request.skip_existing = true;
        } else if (arg == "--strip") {
            request.options.strip_metadata = true;
        } else {
            std::string name = arg;
            std::optional<std::string> value;
            // Only a long spelling can carry its value after "=": "--scale=2" splits into
            // "--scale" and "2", while "-o=x" stays whole and is unknown. The split is at the
            // first "=", so the value may contain more of them.
            if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
            const ValuedOption* option = find_valued(name);
            if (!option) return fail("unknown option " + arg);
            // Tests for an absent value, not an empty one: "--output=" has an empty value, which
            // the option's own check refuses. Otherwise the next argument is consumed as it
            // stands, even if it begins with a dash.
            if (!value) {
                if (i + 1 >= args.size()) return fail("option " + name + " needs a value");
                value = args[++i];
            }
            VELMORA_TRY(option->apply(*value, request));
            // Compares the long name because "-o" and "--output" find the same table entry.
            have_output = have_output || option->long_name == "--output";
        }
    }
    if (!have_output) return fail("missing -o DIR (the folder for the results)");
    if (options.files.empty()) return fail("no FILE given");
    return options;
}

std::string file_name_text(const fs::path& path) {
    const std::string name = platform::path_to_utf8(path.filename());
    // A path that ends in a separator has no file name part, so the whole path is shown instead.
    return name.empty() ? platform::path_as_given(path) : name;
}

// Inputs with the same stem (photo.jpg, photo.png) write the same file; say so before it happens.
void warn_about_shared_names(const std::vector<fs::path>& inputs, const std::vector<fs::path>& outputs) {
    // Each output maps to the first input that writes it; emplace leaves an existing entry alone,
    // so a third input with the same output is also reported against the first. outputs[i] must
    // belong to inputs[i], and the pointers need `inputs` to stay unchanged meanwhile.
    std::map<fs::path, const fs::path*> first_writer;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto [it, fresh] = first_writer.emplace(outputs[i], &inputs[i]);
        if (!fresh) {
            std::fprintf(stderr, "velmora_cli upscale: warning: %s and %s both write %s; the later one wins\n",
                         platform::path_as_given(*it->second).c_str(), platform::path_as_given(inputs[i]).c_str(),
                         platform::path_to_utf8(outputs[i].filename()).c_str());
        }
    }
}

// The steady clock keeps durations right when the system time is changed.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool stdout_is_terminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stdout)) != 0;
#else
    return ::isatty(::fileno(stdout)) != 0;
#endif
}

// The image's line on a terminal, drawn again over itself: "[i/n] name  42 %  upscale  1.3 s".
class ProgressLine {
public:
    void begin(std::size_t index, std::size_t total, const std::string& name) {
        std::lock_guard lock(mutex_);
        // `index` counts from 0: index 0 of 3 reads "[1/3] name", while a single image shows its
        // name alone. Nothing is drawn until the first update.
        prefix_ = total > 1 ? "[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] " + name : name;
        start_ = std::chrono::steady_clock::now();
    }
    void update(const engine::ProgressReport& report) {
        std::lock_guard lock(mutex_);
        draw(report.stage, report.fraction);
    }
    // Leaves the line as the plain output has it, ready for the result below.
    void end(std::size_t index, std::size_t total, const std::string& name) {
        std::lock_guard lock(mutex_);
        // The carriage return and the erase sequence clear the progress line before the plain form
        // replaces it; the newline then keeps it from being overwritten.
        std::printf("\r\x1b[K[%zu/%zu] %s ...\n", index + 1, total, name.c_str());
        std::fflush(stdout);
    }

private:
    // The caller must hold mutex_, which is not recursive, so this must not lock it again. The
    // percentage is cut, not rounded: 0.999 shows 99 %. No newline is written, hence the explicit
    // flush.
    void draw(const std::string& stage, double fraction) {
        std::printf("\r\x1b[K%s  %3d %%  %-7s  %.1f s", prefix_.c_str(), static_cast<int>(fraction * 100.0),
                    stage.c_str(), seconds_since(start_));
        std::fflush(stdout);
    }

    std::mutex mutex_;
    std::string prefix_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

int run_upscale_command(const commands::Host& host, std::span<const std::string> args, StopTarget& stop) {
    auto options = parse(args);
    if (!options) {
        std::fprintf(stderr, "velmora_cli upscale: %s\nTry 'velmora_cli upscale --help'.\n", options.error().c_str());
        return 2;
    }
    if (options->help) {
        static const std::string usage = make_usage();
        std::fputs(usage.c_str(), stdout);
        return 0;
    }
    std::vector<fs::path> given;
    for (const std::string& file : options->files) given.push_back(platform::path_from_utf8(file));
    auto inputs = upscale::expand_batch_inputs(given);
    if (!inputs) {
        std::fprintf(stderr, "velmora_cli upscale: %s\n", inputs.error().c_str());
        return 2;
    }
    // An unreadable folder only earns a warning; the run goes on with the files that were found.
    for (const fs::path& folder : inputs->unreadable) {
        std::fprintf(stderr, "velmora_cli upscale: warning: cannot read the folder %s\n",
                     platform::path_as_given(folder).c_str());
    }
    if (inputs->skipped > 0) {
        std::printf("%llu files skipped (hidden, no image, or a link out of the folder)\n",
                    static_cast<unsigned long long>(inputs->skipped));
    }
    if (inputs->files.empty()) {
        std::fputs("velmora_cli upscale: no image files found in the folders given\n", stderr);
        return 2;
    }
    // From here on the request owns both lists, and the callbacks below look up names there,
    // because the lists in `inputs` have been moved out.
    options->request.input_paths = std::move(inputs->files);
    options->request.output_subdirs = std::move(inputs->subdirs);

    const auto batch_start = std::chrono::steady_clock::now();
    // One variable serves all images: `started` sets it and `finished` reads it, so the printed
    // times rely on the two calls coming in pairs, image by image.
    auto image_start = batch_start;
    const bool terminal = stdout_is_terminal();
    ProgressLine line;
    const std::size_t count = options->request.input_paths.size();
    upscale::BatchObserver observer;
    observer.planned = [&](const std::vector<fs::path>& outputs) {
        warn_about_shared_names(options->request.input_paths, outputs);
    };
    observer.started = [&](std::size_t index, std::size_t total, const fs::path& input) {
        if (terminal) {
            line.begin(index, total, file_name_text(input));
        } else {
            std::printf("[%zu/%zu] %s ...\n", index + 1, total, file_name_text(input).c_str());
            std::fflush(stdout);
        }
        image_start = std::chrono::steady_clock::now();
    };
    observer.finished = [&](std::size_t index, const wire::UpscaleResult& record) {
        if (terminal) line.end(index, count, file_name_text(options->request.input_paths[index]));
        const double took = seconds_since(image_start);
        // A kept result also counts as a success, so it has to be tested before the general case.
        if (record.success && record.mode == upscale::kExistingMode) {
            std::printf("      kept (already there): %s\n", platform::path_to_utf8(record.output_path).c_str());
        } else if (record.success) {
            std::printf("      done in %.2f s (%s): %s, %u x %u\n", took, record.mode.value_or("?").c_str(),
                        platform::path_to_utf8(record.output_path).c_str(), record.width, record.height);
        } else {
            std::printf("      FAILED after %.2f s: %s\n", took, record.error.value_or("").c_str());
        }
        std::fflush(stdout);
    };

    // Without a terminal the sink stays empty, so redirected output gets no redrawn lines or
    // escape sequences. The sink refers to `line`, which is declared earlier and therefore
    // outlives `control`.
    engine::JobControl control(
        terminal ? engine::ProgressSink([&](const engine::ProgressReport& report) { line.update(report); })
                 : engine::ProgressSink{});
    // A stop request that came before this point cancels the job right here, before the batch
    // begins.
    stop.attach(&control);
    auto batch = upscale::upscale_batch(host.context, options->request, &observer, &control);
    // Must happen before `control` is destroyed, since a later signal would otherwise cancel
    // through a dangling pointer. attach and cancel share a mutex, so once this returns no cancel
    // is still using the job.
    stop.attach(nullptr);
    if (!batch) {
        // The image cut off by a cancel keeps its line, ended.
        if (terminal && control.cancelled()) std::fputs("\n", stdout);
        std::fprintf(stderr, "velmora_cli upscale: %s\n", batch.error().c_str());
        return 1;
    }
    std::printf("%llu of %llu images written, %llu failed, in %.2f s\n",
                static_cast<unsigned long long>(batch->success), static_cast<unsigned long long>(batch->total),
                static_cast<unsigned long long>(batch->failed), seconds_since(batch_start));
    // The batch can run to its end and still give 1: a single failed image among many is enough.
    return batch->failed == 0 ? 0 : 1;
}

}  // namespace velmora::cli
