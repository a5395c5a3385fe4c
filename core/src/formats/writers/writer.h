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

#include "frame/dataframe.h"
#include "logging/report.h"
#include "base/result.h"
#include "settings/job_options.h"

namespace gw {

// A writable byte stream. write() writes all bytes or fails with the display text of the failure.
// Writers never flush or close the sink: the caller does that after a successful write.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::string_view bytes) = 0;
  // One write of the pieces joined in order (a chunk whose bytes lie in several buffers). Sinks that
  // can take them without joining them first (a file, with one gathered write) override it.
  virtual Status write_pieces(std::span<const std::string_view> pieces) {
    if (pieces.size() == 1) return write(pieces[0]);
    std::string joined;
    size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    joined.reserve(total);
    for (std::string_view p : pieces) joined.append(p);
    return write(joined);
  }
  virtual Status flush() { return Status::success(); }
};

// An in-memory sink (demo rendering, tests).
class StringSink final : public ByteSink {
 public:
  Status write(std::string_view bytes) override {
    data_.append(bytes);
    return Status::success();
  }
  const std::string& data() const { return data_; }
  std::string take() && { return std::move(data_); }

 private:
  std::string data_;
};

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
