// FormatWriter: the interface of every output format. A writer turns one sheet's data frame into one
// complete document written to a ByteSink the caller owns. Writers hold no state: one shared instance
// serves any number of concurrent writes, and everything a write needs comes through its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io/byte_stream.h"
#include "frame/dataframe.h"
#include "logging/report.h"
#include "base/result.h"
#include "settings/job_options.h"

namespace gw {

// What a write gets besides the frame and the sink.
struct WriteContext {
  const ReportHandle& report;            // the section the write belongs to
  const WriteOptions* options = nullptr;  // the job's write options; null: every default
  // Where a writer may keep temporary files while it writes (the directory the output goes to); empty
  // when the output has no directory (in-memory sinks): the system's temporary directory then serves.
  std::string_view temp_dir = {};

  // The write options, or every default.
  const WriteOptions& write_options() const;
};

class FormatWriter {
 public:
  virtual ~FormatWriter() = default;
  // Canonical format name; also the output file's extension.
  virtual std::string_view name() const = 0;
  virtual std::span<const std::string_view> aliases() const { return {}; }
  // By default the one-element list of the writer's own name.
  virtual std::vector<std::string_view> extensions() const { return {name()}; }
  virtual bool is_disabled() const { return false; }
  // Writes one complete document. The frame is borrowed and not changed. On failure whatever was
  // written stays in the sink, and the error text is the underlying failure's display text.
  virtual Status write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const = 0;
};

}  // namespace gw
