// File processing entry of the orchestrator. The single-table and workbook paths are not wired in yet:
// until they are, every run ends with a clear error and never claims success.
#include "pipeline/orchestrator.h"

namespace gw {

Status Orchestrator::process_file(const std::string& /*input_path*/, const std::string& /*output_dir*/,
                                  CoreReport& /*run_report*/, WriterPool* /*writer_pool*/) {
  if (plugins_error) return Error("plugins config error: " + *plugins_error);
  return Error("Conversion pipeline is not available");
}

}  // namespace gw
