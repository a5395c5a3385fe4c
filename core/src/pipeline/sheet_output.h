// Sheet output: writing one sheet's frame as a file named "sheet_<index>.<canonical format name>" with
// the writer the registry names, or rendering it into memory in every demo format. The file is written
// under a temporary name and renamed into place, so a failed write leaves no partial file; a format the
// writer registry does not know creates no file at all. Each call logs, times and counts into the given
// section. Callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/writers/registry.h"
#include "frame/dataframe.h"
#include "logging/report.h"
#include "base/result.h"
#include "settings/job_options.h"

namespace gw {

// The demo formats, in the order of the demo payload's members.
inline constexpr std::array<std::string_view, 6> kDemoFormats = {"1c_VT", "csv", "json", "xml", "xml1c", "json1c"};
inline constexpr std::string_view kDefaultOutputFormat = "1c_VT";

// The format a sheet is written in: the sheet's own non-blank write format, else the job's, else
// "1c_VT" (also without options). Not yet canonical.
std::string sheet_output_format(const WriteOptions* options, uint64_t sheet_index);

// Writes `frame` into `output_dir` as sheet_<sheet_index>.<format>.
Status write_sheet(const WriteOptions* options, const DataFrame& frame, const std::string& output_dir,
                   uint64_t sheet_index, const ReportHandle& section);

// Writes `frame` to an explicit path in the job's write format (default "1c_VT").
Status write_to_path(const WriteOptions* options, const DataFrame& frame, const std::string& path,
                     const ReportHandle& section);

// How a writer is found by name: the registry's writer_by_name, or a test's own table.
using WriterLookup = const FormatWriter* (*)(std::string_view name);

// The common file-writing step: `writer_name` must be a canonical registry name.
Status write_frame_to_file(const WriteOptions* options, const DataFrame& frame, const std::string& path,
                           std::string_view writer_name, const ReportHandle& section,
                           WriterLookup lookup = &writer_by_name);

// Renders `frame` in every demo format into memory; the object maps each format to its text.
Result<Json> generate_demo_outputs(const WriteOptions* options, const DataFrame& frame, const ReportHandle& section,
                                   WriterLookup lookup = &writer_by_name);

}  // namespace gw
