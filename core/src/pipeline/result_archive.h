// The core's own result archive: packs a run's staged sheet files and its report into "result.zip" in
// the output directory. Used only when a run writes through a staging directory instead of straight
// into the output directory. Only regular files directly inside the staging "data" folder are packed;
// links are never followed.
#pragma once

#include <filesystem>
#include <string>

#include "logging/report.h"
#include "base/result.h"

namespace gw {

// Writes "result.zip.part" in `staging_dir` with "metadata.json" (the report, serialised from a copy)
// first and then "data/<name>" for each staged file in ascending byte order of the names (each staged
// file is deleted once packed), renames it to `output_dir`/result.zip and removes `staging_dir`.
// On failure the part file and the files not yet packed stay where they are.
Status pack_result_zip(const std::filesystem::path& staging_dir, const std::string& output_dir,
                       const CoreReport& run_report);

}  // namespace gw
