#pragma once
// The outside neural engine, started once per image or once over a folder of images.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/app_context.h"
#include "engine/job_control.h"
#include "platform/cancel_token.h"

namespace velmora::engine {

// With a control: reports Stage::engine when the engine starts and Stage::upscale for each of its
// "N.NN%" lines; a cancel ends the engine and fails with kCancelledText. With `last_words`: the
// engine's last line on standard error that is neither progress nor about its device, empty when
// there was none (it says why a run that exits 0 wrote nothing).
Status run_engine(const AppContext& context, const std::filesystem::path& input_path,
                  const std::filesystem::path& temp_path, const std::string& model, std::uint8_t scale,
                  JobControl* control = nullptr, std::string* last_words = nullptr);

// Whether the engine takes a folder for -i and -o and names each file it finished with -v, as
// its help text says; false when it cannot be asked or `cancel` turned true meanwhile.
bool engine_takes_folders(const AppContext& context, platform::CancelToken cancel = {});

// One engine run over every file in `in_dir`, each result written into `out_dir` under the
// file's stem with ".png". Each standard-error line goes to `line` as it arrives (the caller
// picks out the done lines with engine_done_line). With a control: Stage::upscale for each tile,
// counted afresh after each done line; a cancel ends the engine and fails with kCancelledText.
Status run_engine_folder(const AppContext& context, const std::filesystem::path& in_dir,
                         const std::filesystem::path& out_dir, const std::string& model, std::uint8_t scale,
                         JobControl* control, const std::function<void(std::string_view line)>& line);

// "IN -> OUT done", the line the engine writes with -v once it has written OUT.
struct EngineDone {
    std::string input;
    std::string output;
};
std::optional<EngineDone> engine_done_line(std::string_view line);

// What one line of the engine's standard error says about its tiles: the percentage of a "N.NN%"
// line; none for any other line.
std::optional<double> engine_progress_percent(std::string_view line);

}  // namespace velmora::engine
