#pragma once
// A batch's images through one engine process over a private folder of links to them.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "engine/app_context.h"
#include "engine/job_control.h"
#include "upscale/batch.h"
#include "wire/records.h"

namespace velmora::upscale {

// The batch's observer, called one call at a time from whichever thread tells.
struct BatchNotice {
    const BatchObserver* observer = nullptr;
    std::mutex* mutex = nullptr;
    void started(std::size_t index, std::size_t total, const std::filesystem::path& input) const;
    void finished(std::size_t index, const wire::UpscaleResult& record) const;
};

// Runs the inputs `indices` (in input order) of `request` through one engine process when the
// engine is there and takes folders: each file's result is fitted and written, on a thread of its
// own, while the engine works on the next, into records[i]. A file the engine made nothing of goes
// to the processor with the engine's reason, as after its own engine run. Returns the indices it
// settled (told to `notice`); the rest are for the caller to run one by one. It settles none when
// the folder mode cannot be used (no engine, one that takes no folders or finished no file).
// A cancel ends the engine at once and fails with kCancelledText; results written stay.
Result<std::vector<std::size_t>> run_engine_batch(const engine::AppContext& context,
                                                  const wire::BatchRequest& request,
                                                  const std::vector<std::filesystem::path>& outputs,
                                                  const std::vector<std::size_t>& indices,
                                                  std::vector<wire::UpscaleResult>& records,
                                                  const BatchNotice& notice, engine::JobControl* control);

}  // namespace velmora::upscale
