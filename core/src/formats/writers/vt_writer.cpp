// The 1C value-table text writer: a column plan chosen once (class and encoder per column), then one
// pass over the rows into a chunk buffer that is handed to the sink whenever it is full. Whatever bytes
// the frame holds, the document is UTF-8: a text column that is not well-formed UTF-8 gets a lossy
// encoder (U+FFFD for each ill-formed sequence), and names and other texts are mended.
#include "formats/writers/vt_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "formats/writers/ordered_blocks.h"
#include "formats/writers/vt_format.h"
#include "frame/value_text.h"
#include "logging/duration_text.h"
#include "base/text/utf8.h"
#include "settings/job_config.h"
#include "util/task_run.h"

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;
// From this many rows on, text columns are checked for UTF-8 in parallel.
constexpr size_t kParallelCheckRows = 10000;

// Appends the value block of row `row`; `scratch` is a reusable buffer for texts built first.
using EncodeFn = void (*)(std::string& out, const Column& col, size_t row, std::string& scratch);

template <typename T>
void encode_signed(std::string& out, const Column& col, size_t row, std::string&) {
  if (col.is_null(row)) {
    out += vt::kNullNumber;
    return;
  }
  vt::append_number_value(out, static_cast<int64_t>(col.values<T>()[row]));
}

template <typename T>
void encode_unsigned(std::string& out, const Column& col, size_t row, std::string&) {
  if (col.is_null(row)) {
    out += vt::kNullNumber;
    return;
  }
  vt::append_number_value(out, static_cast<uint64_t>(col.values<T>()[row]));
}

template <typename T>
void encode_float(std::string& out, const Column& col, size_t row, std::string&) {
  if (col.is_null(row)) {
    out += vt::kNullNumber;
    return;
  }
  vt::append_number_value(out, static_cast<double>(col.values<T>()[row]));
}

void encode_boolean(std::string& out, const Column& col, size_t row, std::string&) {
  vt::append_boolean_value(out, !col.is_null(row) && col.values<uint8_t>()[row] != 0);
}

void encode_date(std::string& out, const Column& col, size_t row, std::string&) {
  if (col.is_null(row)) {
    out += vt::kNullDate;
    return;
  }
  vt::append_date_value(out, col.values<int32_t>()[row]);
}

void encode_datetime(std::string& out, const Column& col, size_t row, std::string&) {
  if (col.is_null(row)) {
    out += vt::kNullDate;
    return;
  }
  // The stored instant in microseconds; a zone is not applied.
  vt::append_datetime_value(out, datetime_to_micros(col.values<int64_t>()[row], col.datetime().unit));
}

void encode_string(std::string& out, const Column& col, size_t row, std::string&) {
  if (col.is_null(row)) {
    out += vt::kNullText;
    return;
  }
  vt::append_text_value(out, col.string_at(row));
}

void encode_string_lossy(std::string& out, const Column& col, size_t row, std::string&) {
  if (col.is_null(row)) {
    out += vt::kNullText;
    return;
  }
  vt::append_text_value(out, utf8_lossy(col.string_at(row)));
}

void encode_null(std::string& out, const Column&, size_t, std::string&) { out += vt::kNullText; }

// Types outside the four classes: their ordinary text (nested values may carry any bytes), quotes doubled.
void encode_display_text(std::string& out, const Column& col, size_t row, std::string& scratch) {
  scratch.clear();
  if (!append_value_text(scratch, col, row)) {
    out += vt::kNullText;
    return;
  }
  vt::append_text_value(out, is_valid_utf8(scratch) ? scratch : utf8_lossy(scratch));
}

EncodeFn encoder_for(DType t) {
  return visit_dtype(t, [](auto tag) -> EncodeFn {
    constexpr DType T = decltype(tag)::kType;
    using Storage = typename decltype(tag)::Storage;
    if constexpr (T == DType::Boolean) return encode_boolean;
    else if constexpr (is_signed_integer(T)) return encode_signed<Storage>;
    else if constexpr (is_unsigned_integer(T)) return encode_unsigned<Storage>;
    else if constexpr (is_float(T)) return encode_float<Storage>;
    else if constexpr (T == DType::Date) return encode_date;
    else if constexpr (T == DType::Datetime) return encode_datetime;
    else if constexpr (T == DType::String) return encode_string;
    else if constexpr (T == DType::Null) return encode_null;
    else return encode_display_text;  // Time, Duration, List, Struct
  });
}

struct PlannedColumn {
  vt::ValueClass cls;
  EncodeFn encode;
  const Column* column;
};

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// rows / seconds cut to a whole number; `if_zero` when no time passed.
uint64_t rate_of(size_t rows, double seconds, uint64_t if_zero) {
  if (!(seconds > 0)) return if_zero;
  const double r = static_cast<double>(rows) / seconds;
  return r >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(r);
}

// Which text columns are not well-formed UTF-8 (they get the lossy encoder). Large frames check their
// text columns on several threads: the check reads every text byte, on the run's writer thread.
std::vector<char> lossy_text_columns(const DataFrame& frame) {
  std::vector<size_t> texts;
  for (size_t j = 0; j < frame.num_columns(); ++j) {
    if (frame.column(j)->dtype() == DType::String) texts.push_back(j);
  }
  std::vector<char> lossy(frame.num_columns(), 0);
  const auto check = [&](size_t k) { lossy[texts[k]] = string_column_is_utf8(*frame.column(texts[k])) ? 0 : 1; };
  const size_t threads = std::min({run_parallelism(), texts.size(), kMaxEncodeThreads});
  if (threads < 2 || frame.num_rows() < kParallelCheckRows) {
    for (size_t k = 0; k < texts.size(); ++k) check(k);
    return lossy;
  }
  run_tasks(texts.size(), threads, check);
  return lossy;
}

// Hands the buffer to the sink and empties it.
Status write_out(ByteSink& sink, std::string& buffer) {
  Status st = sink.write(buffer);
  buffer.clear();
  return st;
}

}  // namespace

uint64_t vt_chunk_size_mb(const WriteOptions& options) {
  const std::optional<uint64_t>& mb = options.chunk_size_mb;
  if (!mb) return 2;
  return std::clamp<uint64_t>(*mb, 1, 8);
}

Status Vt1cWriter::write(const DataFrame& frame, ByteSink& sink, const WriteContext& context) const {
  const ReportHandle& report = context.report;
  const bool optimized = context.write_options().use_optimized_1c;
  report.info(optimized ? "Using CHUNCKED 1C VT writer (experimental)" : "Using standard 1C VT writer");

  StageTimer timer(report, "Write:1C VT generation");
  const Clock::time_point start = Clock::now();
  const size_t rows = frame.num_rows();
  const size_t cols = frame.num_columns();
  report.log(LogLevel::Info, fmt::format("Starting OPTIMIZED 1C VT write: {} rows × {} cols", rows, cols));

  const uint64_t chunk_mb = vt_chunk_size_mb(context.write_options());
  const uint64_t chunk_bytes = chunk_mb * kMiB;
  report.log(LogLevel::Debug, fmt::format("Chunk size: {} MB ({} bytes)", chunk_mb, chunk_bytes));

  if (rows == 0) {
    report.debug("Writing empty 1C VT table");
    std::string empty;
    empty.reserve(2048);
    empty += vt::kEmptyDocument;
    return sink.write(empty);
  }

  const std::vector<char> lossy = lossy_text_columns(frame);
  std::vector<PlannedColumn> plan;
  plan.reserve(cols);
  for (size_t j = 0; j < cols; ++j) {
    const ColumnPtr& c = frame.column(j);
    plan.push_back({vt::value_class_of(c->dtype()), lossy[j] ? encode_string_lossy : encoder_for(c->dtype()), c.get()});
  }

  std::string buffer;
  buffer.reserve(static_cast<size_t>(std::min<uint64_t>(chunk_bytes, kMiB)));

  vt::append_head(buffer, cols);
  for (size_t j = 0; j < cols; ++j) {
    if (j > 0) buffer += ',';
    vt::append_column_description(buffer, j, utf8_lossy(frame.name(j)), plan[j].cls);
  }
  vt::append_column_list_end(buffer);
  GW_RETURN_IF_ERROR(write_out(sink, buffer));
  vt::append_display_block(buffer, cols);
  GW_RETURN_IF_ERROR(write_out(sink, buffer));
  vt::append_data_head(buffer, rows);
  GW_RETURN_IF_ERROR(write_out(sink, buffer));

  const Clock::time_point rows_start = Clock::now();
  // Rows are encoded in blocks on several threads and handed on in order, in the chunks one thread
  // appending row after row would hand on.
  const EncodeRowsFn encode = [&](size_t begin, size_t end, EncodedBlock& block) {
    std::string scratch;
    std::string& out = block.bytes;
    for (size_t k = begin; k < end; ++k) {
      if (k > 0) out += ',';
      vt::append_record_head(out, k, cols);
      for (size_t j = 0; j < cols; ++j) {
        if (j > 0) out += ',';
        const PlannedColumn& p = plan[j];
        p.encode(out, *p.column, k, scratch);
      }
      vt::append_record_tail(out);
      end_row(block);
    }
  };
  RowChunker chunker(sink, chunk_bytes, buffer);
  const auto progress = [&](size_t written) {
    if (written % 1000 == 0) report.log(LogLevel::Debug, fmt::format("Written {} rows...", written));
  };
  GW_RETURN_IF_ERROR(encode_rows_in_order(
      rows, encode, [&](EncodedBlock& block) { return chunker.take(block, progress); },
      OrderedBlockOptions{.block_bytes = static_cast<size_t>(chunk_bytes), .max_held_bytes = kTextBlocksHeldBytes}));
  chunker.finish();
  GW_RETURN_IF_ERROR(write_out(sink, buffer));

  const Clock::duration rows_time = Clock::now() - rows_start;
  const uint64_t row_rate = rate_of(rows, seconds_of(rows_time), std::numeric_limits<uint64_t>::max());
  report.log(LogLevel::Info, fmt::format("[PERF] Row writing: {} rows in {} ({} rows/sec)", rows,
                                         format_duration(rows_time), row_rate));

  vt::append_data_end(buffer);
  GW_RETURN_IF_ERROR(write_out(sink, buffer));
  vt::append_display_tail(buffer, cols, rows);
  GW_RETURN_IF_ERROR(write_out(sink, buffer));
  vt::append_document_end(buffer);
  GW_RETURN_IF_ERROR(write_out(sink, buffer));

  const Clock::duration total = Clock::now() - start;
  const double total_secs = seconds_of(total);
  const uint64_t rate = rate_of(rows, total_secs, 0);
  report.log(LogLevel::Info, fmt::format("✅ OPTIMIZED 1C VT write complete: {} rows in {} ({} rows/sec)", rows,
                                         format_duration(total), rate));
  report.add_stat("optimized_1c_write_time_ms", total_secs * 1000.0);
  report.add_stat("optimized_1c_write_rows_sec", static_cast<double>(rate));
  return Status::success();
}

std::unique_ptr<FormatWriter> make_vt_writer() { return std::make_unique<Vt1cWriter>(); }

}  // namespace gw
