// result.zip: the archive every successful conversion is answered with, written as a stream by
// the base ZIP writer. pack_result puts the run report first as metadata.json, then every finished regular file below
// the output folder (depth first, names in byte order), never following links and never taking a file a writer is still
// staging.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace gw::archive {

Status pack_result(const std::string& out_dir, const std::string& report, const std::string& archive_path);
Status ensure_result_zip(const std::string& out_dir, const std::string& report, const std::string& archive_path);
Status copy_file_local(const std::string& from, const std::string& to);
// True for the names of files a writer is still working on (hidden staging names such as
// ".sheet_0.csv.tmp-ab12Cd"): they are never output.
bool is_staging_name(std::string_view base_name);

}  // namespace gw::archive
