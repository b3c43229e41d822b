#pragma once
// The outside neural engine, started once per image.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/app_context.h"
#include "engine/job_control.h"

namespace velmora::engine {

// With a control: reports Stage::engine when the engine starts and Stage::upscale for each of its
// "N.NN%" lines; a cancel ends the engine and fails with kCancelledText. With `last_words`: the
// engine's last line on standard error that is neither progress nor about its device, empty when
// there was none (it says why a run that exits 0 wrote nothing).
Status run_engine(const AppContext& context, const std::filesystem::path& input_path,
                  const std::filesystem::path& temp_path, const std::string& model, std::uint8_t scale,
                  JobControl* control = nullptr, std::string* last_words = nullptr);

// What one line of the engine's standard error says about its tiles: the percentage of a "N.NN%"
// line; none for any other line.
std::optional<double> engine_progress_percent(std::string_view line);

}  // namespace velmora::engine
