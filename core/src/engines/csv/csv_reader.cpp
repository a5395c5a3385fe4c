// The CSV reader: header, type inference over the first records, batched column building.
#include "engines/csv/csv_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "engines/csv/cell_parse.h"
#include "engines/csv/column_join.h"
#include "util/run_context.h"
#include "util/task_run.h"
#include "engines/csv/text_sink.h"
#include "engines/csv/tokenizer.h"
#include "engines/csv/utf8_check.h"
#include "frame/bitmap.h"
#include "frame/builder.h"
#include "util/memory_pages.h"

namespace gw::csv {
namespace {

constexpr size_t kMaxTypedFieldBytes = 64;  // longer fields are never numbers or booleans

enum class SinkType : uint8_t { Text, Int, Float, Bool, Retyped };

struct ColumnState {
  SinkType type = SinkType::Text;
  bool retyped = false;   // turned into text by a value that did not fit
  size_t mismatches = 0;  // values read as null instead (mismatch_as_null)
  std::string scratch;    // decoded text of an escaped field
  TextSink text;
  std::unique_ptr<Int64ColumnBuilder> ints;
  std::unique_ptr<Float64ColumnBuilder> floats;
  std::unique_ptr<BoolColumnBuilder> bools;
};

// One column while a chunk writes its rows straight into the column's final buffers.
struct FillColumn {
  SinkType type = SinkType::Text;
  uint8_t* values = nullptr;     // Int, Float (8 bytes per row), Bool (1 byte)
  uint64_t* offsets = nullptr;   // Text: entry row+1 is written for each row
  uint8_t* chars = nullptr;
  uint64_t char_pos = 0;         // Text: where the next value's bytes go
  uint64_t char_end = 0;         // Text: where the chunk's bytes end, as its scan counted them
  std::vector<size_t> nulls;     // rows that hold null
  size_t mismatches = 0;
  bool neg_zero = false;
  std::string scratch;
};

// A piece of the input read on its own: records that start in [begin, stop).
struct Chunk {
  size_t begin = 0;
  size_t stop = 0;
  size_t end = 0;          // where its records ended: the start of the next record, or the data's end
  size_t rows = 0;
  bool failed = false;     // a tokenizer error, or a record of another width than the header's
  std::vector<uint64_t> text_bytes;  // decoded bytes of each text column
  // Unchecked: begin is where a record was assumed to start. Pending: begin is a true record start and
  // the chunk is (being) read from there. Settled: read from a true record start.
  enum class State : uint8_t { Unchecked, Pending, Settled } state = State::Unchecked;
  std::vector<ColumnState> cols;
};

class Reader {
 public:
  Reader(std::string_view data, const CsvReadOptions& o) : data_(data), o_(o) {}

  Result<CsvTable> run();

 private:
  Status read_header(Tokenizer* tk);
  void open_columns(const RecordBatch& window);
  // Sizes the builders for the rows the rest of the input probably holds, judged by the window.
  void reserve_for_input(const RecordBatch& window, size_t window_end);
  // Checks a batch's record widths (opening columns for long records) and queues it; the queue is
  // fed to the columns once it holds enough records, column by column on several threads.
  Status feed(RecordBatch& batch);
  void feed_queued();
  // Feeds column j from the queued batches that it existed for.
  void feed_column_from_queue(size_t j);
  // One cell of column j; batches are fed record by record, so each record's fields are read from
  // memory once for all columns.
  void feed_cell(ColumnState& c, const Field& f) const {
    switch (c.type) {
      case SinkType::Text:
        if (is_null_field(f)) c.text.append_null();
        else add_text(c.text, f);
        break;
      case SinkType::Int: feed_int(c, f); break;
      case SinkType::Float: feed_float(c, f); break;
      case SinkType::Bool: feed_bool(c, f); break;
      case SinkType::Retyped: break;
    }
  }
  // Column j has no field in this record.
  static void feed_missing(ColumnState& c) {
    switch (c.type) {
      case SinkType::Text: c.text.append_null(); break;
      case SinkType::Int: c.ints->append_null(); break;
      case SinkType::Float: c.floats->append_null(); break;
      case SinkType::Bool: c.bools->append_null(); break;
      case SinkType::Retyped: break;
    }
  }
  void feed_text(ColumnState& c, size_t j, const RecordBatch& batch);
  void feed_int(ColumnState& c, const Field& f) const;
  void feed_float(ColumnState& c, const Field& f) const;
  void feed_bool(ColumnState& c, const Field& f) const;
  // A value that does not fit: null (mismatch_as_null) or the column turns into text. Touches only
  // the column's own state, so columns can be fed on different threads.
  bool on_mismatch(ColumnState& c) const;
  Status reread_retyped_columns();

  // The chunked read of all records after the header, when the inference window is regular. False
  // (nothing changed) when the input must be read record by record instead; an error when input the
  // read gave back cannot be brought back for that.
  Result<bool> read_chunked(const RecordBatch& window, size_t window_end, std::vector<ColumnPtr>* columns);
  // Brings back the input given back during the chunked read, before anything reads it again.
  Status restore_input() const { return o_.pages != nullptr ? o_.pages->restore() : Status::success(); }
  std::vector<Chunk> plan_chunks(size_t window_end, size_t chunk_bytes) const;
  // Tokenizes a chunk's records batch by batch, handing each batch to `on_batch`; false when the
  // tokenizer fails or `on_batch` refuses a batch, else `*end` is where the last record ended.
  template <typename OnBatch>
  bool for_each_batch(const Chunk& ch, OnBatch&& on_batch, size_t* end) const;
  // Finds a chunk's records: their count, where they end, and the decoded bytes of its text columns.
  void scan_chunk(Chunk& ch, const std::vector<SinkType>& types) const;
  bool count_chunk_batch(Chunk& ch, const std::vector<SinkType>& types, const RecordBatch& batch) const;
  // Writes a scanned chunk's values into the final columns, its first record being row `first_row`,
  // giving its input back (o_.pages) as it goes.
  void fill_chunk(const Chunk& ch, size_t first_row, std::vector<FillColumn>& cols) const;
  void fill_cell(FillColumn& c, const Field& f, size_t row, size_t first_row) const;
  // Reads a chunk into fresh columns of the given types (Retyped: the column is skipped).
  void read_chunk(Chunk& ch, const std::vector<SinkType>& types, const RecordBatch& window,
                  size_t window_end) const;
  // Fills columns with the types and room for about `rows` records of a chunk of `bytes` bytes.
  void open_chunk_columns(std::vector<ColumnState>* cols, const std::vector<SinkType>& types,
                          const RecordBatch& window, size_t window_end, size_t bytes) const;

  // The decoded text of a field for typed parsing; false when too long to be a typed value.
  bool typed_text(const Field& f, std::string_view* out, std::string& scratch) const {
    if (!f.escaped()) {
      *out = f.raw(data_);
      return f.size() <= kMaxTypedFieldBytes;
    }
    if (f.size() > kMaxTypedFieldBytes + 2) return false;
    *out = field_text(data_, f, &scratch);
    return true;
  }
  static bool is_null_field(const Field& f) { return f.size() == 0 && !f.quoted(); }
  size_t input_left(const Field& f) const { return data_.size() - f.begin; }
  void add_text(TextSink& sink, const Field& f) const {
    if (!f.escaped()) {
      sink.append(f.raw(data_), input_left(f));
      return;
    }
    const size_t left = input_left(f);
    sink.reserve_value(f.size(), left);
    for_each_unquoted_piece(f.raw(data_), [&](std::string_view piece) { sink.add(piece, left); });
    sink.end_value();
  }

  std::string_view data_;
  const CsvReadOptions& o_;
  std::vector<std::string> names_;
  std::vector<ColumnState> cols_;
  std::vector<size_t> retyped_;
  size_t rows_ = 0;  // records fed so far
  size_t padded_cells_ = 0;
  size_t padded_limit_ = 0;
  size_t header_end_ = 0;  // tokenizer position after the header record
  size_t base_width_ = 0;  // fields of the header record (of the first record without a header)
  CsvReadStats stats_;
  std::string scratch_;
  // Batches checked but not yet fed, each with the number of columns there were after it.
  std::vector<RecordBatch> queue_;
  std::vector<size_t> queue_width_;
  size_t queued_fields_ = 0;
  std::vector<RecordBatch> spare_;
  size_t feed_threads_ = 1;
  size_t cpus_ = 1;
};

constexpr size_t kQueueFields = size_t{1} << 20;  // fields queued before the columns are fed

Status Reader::read_header(Tokenizer* tk) {
  RecordBatch h;
  GW_RETURN_IF_ERROR(tk->next_batch(&h, 1, SIZE_MAX));
  for (const Field& f : h.row(0)) names_.emplace_back(field_text(data_, f, &scratch_));
  return Status::success();
}

void Reader::open_columns(const RecordBatch& window) {
  size_t width = names_.size();
  for (size_t r = 0; r < window.rows(); ++r) width = std::max(width, window.row(r).size());
  std::vector<CellClass> classes(width, CellClass::Null);
  for (size_t r = 0; r < window.rows(); ++r) {
    auto row = window.row(r);
    for (size_t j = 0; j < row.size(); ++j) {
      if (classes[j] == CellClass::Text || is_null_field(row[j])) continue;
      std::string_view t;
      CellClass cc = typed_text(row[j], &t, scratch_) ? classify_cell(t) : CellClass::Text;
      if (cc == CellClass::Null && row[j].quoted()) continue;  // "" is null for typed columns
      classes[j] = widen(classes[j], cc);
    }
  }
  cols_.resize(width);
  for (size_t j = 0; j < width; ++j) {
    ColumnState& c = cols_[j];
    switch (classes[j]) {
      case CellClass::Int: c.type = SinkType::Int; c.ints = std::make_unique<Int64ColumnBuilder>(DType::Int64); break;
      case CellClass::Float: c.type = SinkType::Float; c.floats = std::make_unique<Float64ColumnBuilder>(DType::Float64); break;
      case CellClass::Bool: c.type = SinkType::Bool; c.bools = std::make_unique<BoolColumnBuilder>(DType::Boolean); break;
      default: c.type = SinkType::Text; break;  // text, and columns without a value in the window
    }
  }
}

void Reader::reserve_for_input(const RecordBatch& window, size_t window_end) {
  const size_t n = window.rows();
  if (n == 0 || cols_.empty()) return;
  const size_t window_bytes = window_end - header_end_;
  const size_t left = data_.size() - window_end;
  if (window_bytes == 0) return;
  // Rows still to come at the window's bytes per record, never more than a record per column byte
  // (so a window of short records cannot make the builders claim far more than the input can fill).
  size_t rows = static_cast<size_t>(static_cast<double>(left) * static_cast<double>(n) /
                                    static_cast<double>(window_bytes));
  rows = std::min(rows, left / std::max<size_t>(cols_.size(), 1));
  rows = n + rows + rows / 32;
  std::vector<size_t> text_bytes(cols_.size(), 0);
  for (size_t r = 0; r < n; ++r) {
    auto row = window.row(r);
    for (size_t j = 0; j < row.size() && j < cols_.size(); ++j) text_bytes[j] += row[j].size();
  }
  for (size_t j = 0; j < cols_.size(); ++j) {
    ColumnState& c = cols_[j];
    switch (c.type) {
      case SinkType::Int: c.ints->reserve(rows); break;
      case SinkType::Float: c.floats->reserve(rows); break;
      case SinkType::Bool: c.bools->reserve(rows); break;
      case SinkType::Text: {
        const double per_row = static_cast<double>(text_bytes[j]) / static_cast<double>(n);
        c.text.reserve(rows, std::min(left, static_cast<size_t>(per_row * static_cast<double>(rows))));
        break;
      }
      case SinkType::Retyped: break;
    }
  }
}

Status Reader::feed(RecordBatch& batch) {
  const size_t n = batch.rows();
  const size_t known = cols_.size();
  size_t width = known;
  size_t short_fields = 0;  // fields missing against the columns known before this batch
  for (size_t r = 0; r < n; ++r) {
    const size_t w = batch.row_begin[r + 1] - batch.row_begin[r];
    if (w > base_width_) ++stats_.long_rows;
    if (w < known) {
      short_fields += known - w;
      ++stats_.short_rows;
    }
    width = std::max(width, w);
  }
  padded_cells_ += short_fields;
  if (width > known) {
    // Long records open text columns; earlier rows, and the rows of this batch that are shorter, hold
    // nulls there.
    const size_t added = width - known;
    padded_cells_ += added * rows_;
    for (size_t r = 0; r < n; ++r) {
      const size_t w = batch.row_begin[r + 1] - batch.row_begin[r];
      if (w < width) {
        padded_cells_ += width - std::max(w, known);
        if (w >= known) ++stats_.short_rows;
      }
    }
    cols_.resize(width);
    for (size_t j = known; j < width; ++j) {
      cols_[j].type = SinkType::Text;
      cols_[j].text.append_nulls(rows_);
    }
  }
  if (padded_cells_ > padded_limit_) {
    return make_error("records have too different numbers of fields: the table would need " +
                      std::to_string(padded_cells_) + " empty cells for " + std::to_string(data_.size()) +
                      " bytes of input");
  }
  rows_ += n;
  queued_fields_ += batch.fields.size();
  queue_width_.push_back(width);
  queue_.push_back(std::move(batch));
  if (spare_.empty()) {
    batch = RecordBatch();
  } else {
    batch = std::move(spare_.back());
    spare_.pop_back();
  }
  batch.clear();
  if (queued_fields_ >= kQueueFields) feed_queued();
  return Status::success();
}

void Reader::feed_column_from_queue(size_t j) {
  ColumnState& c = cols_[j];
  for (size_t b = 0; b < queue_.size(); ++b) {
    // A column opened by a later batch got nulls for these records when it was opened.
    if (j >= queue_width_[b]) continue;
    const RecordBatch& batch = queue_[b];
    for (size_t r = 0; r < batch.rows(); ++r) {
      const auto row = batch.row(r);
      if (j < row.size()) {
        feed_cell(c, row[j]);
      } else {
        feed_missing(c);
      }
    }
  }
}

void Reader::feed_queued() {
  if (queue_.empty()) return;
  const size_t width = cols_.size();
  const size_t threads = std::min(feed_threads_, width);
  if (threads <= 1) {
    // One thread: record by record, so each record's fields are read from memory once for all columns.
    ColumnState* cols = cols_.data();
    for (size_t b = 0; b < queue_.size(); ++b) {
      const RecordBatch& batch = queue_[b];
      const size_t w_batch = queue_width_[b];
      for (size_t r = 0; r < batch.rows(); ++r) {
        const auto row = batch.row(r);
        const size_t w = std::min(row.size(), w_batch);
        for (size_t j = 0; j < w; ++j) feed_cell(cols[j], row[j]);
        for (size_t j = w; j < w_batch; ++j) feed_missing(cols[j]);
      }
    }
  } else {
    // Columns are independent: each thread feeds every threads-th column from all queued batches.
    std::vector<std::exception_ptr> failures(threads);
    auto work = [&](size_t t) {
      try {
        for (size_t j = t; j < width; j += threads) feed_column_from_queue(j);
      } catch (...) {
        failures[t] = std::current_exception();
      }
    };
    // Helpers of the run's executor take the shares they can; the calling thread feeds the others.
    TaskGroup helpers(current_executor());
    size_t t = 1;
    while (t < threads && helpers.try_start([&work, t] { work(t); })) ++t;
    for (; t < threads; ++t) work(t);
    work(0);
    helpers.join();
    for (const std::exception_ptr& e : failures) {
      if (e) std::rethrow_exception(e);
    }
  }
  for (RecordBatch& b : queue_) spare_.push_back(std::move(b));
  queue_.clear();
  queue_width_.clear();
  queued_fields_ = 0;
}

void Reader::feed_text(ColumnState& c, size_t j, const RecordBatch& batch) {
  for (size_t r = 0; r < batch.rows(); ++r) {
    auto row = batch.row(r);
    if (j >= row.size() || is_null_field(row[j])) {
      c.text.append_null();
    } else {
      add_text(c.text, row[j]);
    }
  }
}

void Reader::feed_int(ColumnState& c, const Field& f) const {
  if (is_null_field(f)) {
    c.ints->append_null();
    return;
  }
  std::string_view t;
  if (typed_text(f, &t, c.scratch)) {
    if (t.empty()) {
      c.ints->append_null();
      return;
    }
    int64_t v = 0;
    if (parse_cell_int(t, &v)) {
      c.ints->append(v);
      return;
    }
    double d = 0;
    if (parse_cell_float(t, &d)) {
      // Integers so far (at most 15 digits each, so exact as doubles) widen to floats.
      ColumnPtr done = c.ints->finish();
      c.ints.reset();
      c.floats = std::make_unique<Float64ColumnBuilder>(DType::Float64, done->size() + 1);
      for (size_t i = 0; i < done->size(); ++i) {
        if (done->is_null(i)) c.floats->append_null();
        else c.floats->append(static_cast<double>(done->int_at(i)));
      }
      c.type = SinkType::Float;
      c.floats->append(d);
      return;
    }
  }
  if (on_mismatch(c)) c.ints->append_null();
}

void Reader::feed_float(ColumnState& c, const Field& f) const {
  if (is_null_field(f)) {
    c.floats->append_null();
    return;
  }
  std::string_view t;
  if (typed_text(f, &t, c.scratch)) {
    if (t.empty()) {
      c.floats->append_null();
      return;
    }
    double d = 0;
    if (parse_cell_float(t, &d)) {
      c.floats->append(d);
      return;
    }
  }
  if (on_mismatch(c)) c.floats->append_null();
}

void Reader::feed_bool(ColumnState& c, const Field& f) const {
  if (is_null_field(f)) {
    c.bools->append_null();
    return;
  }
  std::string_view t;
  if (typed_text(f, &t, c.scratch)) {
    if (t.empty()) {
      c.bools->append_null();
      return;
    }
    bool b = false;
    if (parse_cell_bool(t, &b)) {
      c.bools->append(b ? 1 : 0);
      return;
    }
  }
  if (on_mismatch(c)) c.bools->append_null();
}

bool Reader::on_mismatch(ColumnState& c) const {
  if (o_.mismatch_as_null) {
    ++c.mismatches;
    return true;
  }
  c.type = SinkType::Retyped;
  c.ints.reset();
  c.floats.reset();
  c.bools.reset();
  c.retyped = true;
  return false;
}

Status Reader::reread_retyped_columns() {
  if (retyped_.empty()) return Status::success();
  std::sort(retyped_.begin(), retyped_.end());
  // The same records as the first pass, from right after the header.
  Tokenizer tk(data_, o_.separator, o_.max_columns);
  tk.seek(header_end_);
  RecordBatch batch;
  WorkMeter built;  // the texts of the columns read again and their offsets
  while (!tk.done()) {
    check_cancelled();
    batch.clear();
    const size_t from = tk.position();
    GW_RETURN_IF_ERROR(tk.next_batch(&batch, o_.batch_rows, o_.batch_fields));
    built.add(tk.position() - from + batch.rows() * retyped_.size() * sizeof(uint64_t));
    for (size_t j : retyped_) feed_text(cols_[j], j, batch);
  }
  return Status::success();
}

// The records after the inference window are read in chunks of about this size when the process may use
// several CPUs and the input has at least kMinChunkedBytes after the window (smaller inputs are read
// faster in one pass than the threads take to start).
constexpr size_t kMinChunkBytes = size_t{256} << 10;
constexpr size_t kChunkBatchRows = 256;
constexpr size_t kChunkBatchFields = size_t{1} << 13;
constexpr size_t kMinChunkedBytes = size_t{8} << 20;

std::vector<Chunk> Reader::plan_chunks(size_t window_end, size_t chunk_bytes) const {
  std::vector<Chunk> chunks(1);
  chunks[0].begin = header_end_;  // the window's records: read again by a chunk of their own
  chunks[0].stop = window_end;
  size_t pos = window_end;
  while (pos < data_.size()) {
    Chunk ch;
    ch.begin = pos;
    ch.stop = data_.size();
    if (data_.size() - pos > chunk_bytes) {
      // Just after a line feed: a record starts there unless the line feed is inside a quoted field.
      const size_t lf = data_.find('\n', pos + chunk_bytes);
      if (lf != std::string_view::npos && lf + 1 < data_.size()) ch.stop = lf + 1;
    }
    pos = ch.stop;
    chunks.push_back(std::move(ch));
  }
  return chunks;
}

void Reader::open_chunk_columns(std::vector<ColumnState>* cols, const std::vector<SinkType>& types,
                                const RecordBatch& window, size_t window_end, size_t bytes) const {
  cols->clear();
  cols->resize(types.size());
  // Records in the chunk at the window's bytes per record (a little more), never more than a record per
  // column byte.
  const size_t n = window.rows();
  const size_t window_bytes = window_end - header_end_;
  size_t rows = 0;
  if (n != 0 && window_bytes != 0) {
    rows = static_cast<size_t>(static_cast<double>(bytes) * static_cast<double>(n) /
                               static_cast<double>(window_bytes));
    rows = std::min(rows, bytes / std::max<size_t>(types.size(), 1));
    rows += rows / 32 + 16;
  }
  for (size_t j = 0; j < types.size(); ++j) {
    ColumnState& c = (*cols)[j];
    c.type = types[j];
    switch (c.type) {
      case SinkType::Int: c.ints = std::make_unique<Int64ColumnBuilder>(DType::Int64, rows); break;
      case SinkType::Float: c.floats = std::make_unique<Float64ColumnBuilder>(DType::Float64, rows); break;
      case SinkType::Bool: c.bools = std::make_unique<BoolColumnBuilder>(DType::Boolean, rows); break;
      case SinkType::Text: {
        size_t text_bytes = 0;
        for (size_t r = 0; r < n; ++r) text_bytes += window.row(r)[j].size();
        const double per_row = n ? static_cast<double>(text_bytes) / static_cast<double>(n) : 0.0;
        c.text.reserve(rows, std::min(bytes, static_cast<size_t>(per_row * static_cast<double>(rows))));
        break;
      }
      case SinkType::Retyped: break;
    }
  }
}

template <typename OnBatch>
bool Reader::for_each_batch(const Chunk& ch, OnBatch&& on_batch, size_t* end) const {
  Tokenizer tk(data_, o_.separator, o_.max_columns);
  tk.seek(ch.begin);
  RecordBatch batch;
  // Small batches: every thread holds one, beside the columns being filled.
  const size_t batch_rows = std::min(o_.batch_rows, kChunkBatchRows);
  const size_t batch_fields = std::min(o_.batch_fields, kChunkBatchFields);
  while (!tk.done() && tk.position() < ch.stop) {
    check_cancelled();
    batch.clear();
    if (!tk.next_batch(&batch, batch_rows, batch_fields, ch.stop).ok()) return false;
    if (!on_batch(static_cast<const RecordBatch&>(batch))) return false;
  }
  *end = tk.position();
  return true;
}

void Reader::read_chunk(Chunk& ch, const std::vector<SinkType>& types, const RecordBatch& window,
                        size_t window_end) const {
  ch.rows = 0;
  ch.failed = false;
  ch.end = ch.begin;
  open_chunk_columns(&ch.cols, types, window, window_end, ch.stop > ch.begin ? ch.stop - ch.begin : 0);
  if (ch.begin >= ch.stop) return;
  const size_t width = types.size();
  ColumnState* cols = ch.cols.data();
  size_t end = ch.begin;
  WorkMeter built;  // the chunk's texts and the slots of its values
  ch.failed = !for_each_batch(
      ch,
      [&](const RecordBatch& batch) {
        for (size_t r = 0; r < batch.rows(); ++r) {
          const auto row = batch.row(r);
          if (row.size() != width) return false;
          for (size_t j = 0; j < width; ++j) {
            if (cols[j].type == SinkType::Text) built.add(row[j].size());
            feed_cell(cols[j], row[j]);
          }
        }
        built.add(batch.rows() * width * sizeof(uint64_t));
        ch.rows += batch.rows();
        return true;
      },
      &end);
  ch.end = end;
}

void Reader::scan_chunk(Chunk& ch, const std::vector<SinkType>& types) const {
  const size_t width = types.size();
  ch.rows = 0;
  ch.failed = false;
  ch.end = ch.begin;
  ch.text_bytes.assign(width, 0);
  if (ch.begin >= ch.stop) return;
  size_t end = ch.begin;
  ch.failed = !for_each_batch(ch, [&](const RecordBatch& batch) { return count_chunk_batch(ch, types, batch); }, &end);
  ch.end = end;
}

bool Reader::count_chunk_batch(Chunk& ch, const std::vector<SinkType>& types, const RecordBatch& batch) const {
  const size_t width = types.size();
  for (size_t r = 0; r < batch.rows(); ++r) {
    if (batch.row_begin[r + 1] - batch.row_begin[r] != width) return false;
  }
  for (size_t j = 0; j < width; ++j) {
    if (types[j] != SinkType::Text) continue;
    uint64_t bytes = 0;
    for (size_t r = 0; r < batch.rows(); ++r) {
      const Field& f = batch.fields[batch.row_begin[r] + j];
      if (!f.escaped()) {
        bytes += f.size();
      } else {
        for_each_unquoted_piece(f.raw(data_), [&](std::string_view piece) { bytes += piece.size(); });
      }
    }
    ch.text_bytes[j] += bytes;
  }
  ch.rows += batch.rows();
  return true;
}

void Reader::fill_cell(FillColumn& c, const Field& f, size_t row, size_t first_row) const {
  if (c.type == SinkType::Text) {
    if (is_null_field(f)) {
      c.nulls.push_back(row);
    } else {
      // The scan counted these bytes; the bound only keeps a miscount from writing past the chunk.
      auto add = [&](std::string_view piece) {
        if (c.char_pos > c.char_end || piece.size() > c.char_end - c.char_pos) {
          c.char_pos = c.char_end + 1;  // seen after the fill: the chunked read is given up
          return;
        }
        if (!piece.empty()) std::memcpy(c.chars + c.char_pos, piece.data(), piece.size());
        c.char_pos += piece.size();
      };
      if (!f.escaped()) {
        add(f.raw(data_));
      } else {
        for_each_unquoted_piece(f.raw(data_), add);
      }
    }
    c.offsets[row + 1] = c.char_pos;
    return;
  }
  if (c.type == SinkType::Retyped) return;
  // A null slot keeps the zero the buffer was made with, as a builder's null does.
  if (is_null_field(f)) {
    c.nulls.push_back(row);
    return;
  }
  std::string_view t;
  if (typed_text(f, &t, c.scratch)) {
    if (t.empty()) {
      c.nulls.push_back(row);
      return;
    }
    switch (c.type) {
      case SinkType::Int: {
        int64_t v = 0;
        if (parse_cell_int(t, &v)) {
          if (v == 0 && t[0] == '-') c.neg_zero = true;
          std::memcpy(c.values + row * 8, &v, 8);
          return;
        }
        double d = 0;
        if (parse_cell_float(t, &d)) {
          // The chunk's integers so far (at most 15 digits each, so exact) become floats in place.
          for (size_t i = first_row; i < row; ++i) {
            int64_t iv = 0;
            std::memcpy(&iv, c.values + i * 8, 8);
            const double dv = static_cast<double>(iv);
            std::memcpy(c.values + i * 8, &dv, 8);
          }
          c.type = SinkType::Float;
          std::memcpy(c.values + row * 8, &d, 8);
          return;
        }
        break;
      }
      case SinkType::Float: {
        double d = 0;
        if (parse_cell_float(t, &d)) {
          std::memcpy(c.values + row * 8, &d, 8);
          return;
        }
        break;
      }
      case SinkType::Bool: {
        bool b = false;
        if (parse_cell_bool(t, &b)) {
          c.values[row] = b ? 1 : 0;
          return;
        }
        break;
      }
      default: break;
    }
  }
  if (o_.mismatch_as_null) {
    ++c.mismatches;
    c.nulls.push_back(row);
  } else {
    c.type = SinkType::Retyped;  // read again as text
  }
}

void Reader::fill_chunk(const Chunk& ch, size_t first_row, std::vector<FillColumn>& cols) const {
  if (ch.rows == 0) return;
  const size_t width = cols.size();
  FillColumn* c = cols.data();
  size_t row = first_row, end = 0;
  // The input before a batch's last record is given back as soon as the batch is in the columns, so
  // the chunks being filled hold little more than their batches. A page at each end of the chunk
  // stays: the chunks next to it read a little past their own ends. `from` is where the next range
  // starts: the page holding the end of the last one, given back once the rest of it is read too.
  constexpr size_t kPage = InputPages::kPageBytes;
  const auto page_start = [&](size_t at) {
    return at - (reinterpret_cast<uintptr_t>(data_.data() + at) & (kPage - 1));
  };
  size_t from = ch.begin + kPage;
  const auto give_back = [&](size_t to) {
    if (o_.pages == nullptr || to <= from) return;
    o_.pages->release(data_.data() + from, data_.data() + to);
    from = std::max(from, page_start(to));
  };
  // The chunk was scanned already: its tokenizing cannot fail now.
  (void)for_each_batch(
      ch,
      [&](const RecordBatch& batch) {
        for (size_t r = 0; r < batch.rows(); ++r, ++row) {
          const Field* f = batch.fields.data() + batch.row_begin[r];
          for (size_t j = 0; j < width; ++j) fill_cell(c[j], f[j], row, first_row);
        }
        if (batch.rows() != 0 && batch.row_begin[batch.rows() - 1] < batch.fields.size()) {
          give_back(batch.fields[batch.row_begin[batch.rows() - 1]].begin);
        }
        return true;
      },
      &end);
  give_back(ch.end >= kPage ? ch.end - kPage : 0);
}

Result<bool> Reader::read_chunked(const RecordBatch& window, size_t window_end, std::vector<ColumnPtr>* columns) {
  const size_t width = cols_.size();
  if (width != base_width_ || window.rows() == 0) return false;
  for (size_t r = 0; r < window.rows(); ++r) {
    if (window.row(r).size() != width) return false;
  }
  size_t chunk_bytes = o_.chunk_bytes;
  if (chunk_bytes == 0) {
    const size_t rest = data_.size() - window_end;
    if (cpus_ <= 1 || rest < kMinChunkedBytes) return false;
    // Many chunks per CPU: a chunk being filled holds both its input and its part of the columns.
    chunk_bytes = std::max(kMinChunkBytes, rest / (cpus_ * 32));
  }
  std::vector<Chunk> chunks = plan_chunks(window_end, chunk_bytes);
  std::vector<SinkType> types(width);
  for (size_t j = 0; j < width; ++j) types[j] = cols_[j].type;

  // Every chunk is scanned from where it was planned to start. Chunk 0 starts right after the header.
  // The chunk after a settled one started at a true record start exactly when it started where the
  // settled one's records ended; otherwise (its planned start was a line feed inside a quoted field, or
  // blank lines followed) it is scanned again from there. A settled chunk that failed is a real error
  // or an irregular record: the input is then read record by record, which reports it as always.
  using State = Chunk::State;
  std::vector<size_t> todo(chunks.size());
  for (size_t k = 0; k < chunks.size(); ++k) todo[k] = k;
  chunks[0].state = State::Pending;
  while (!todo.empty()) {
    run_tasks(todo.size(), cpus_, [&](size_t i) { scan_chunk(chunks[todo[i]], types); });
    todo.clear();
    for (size_t k = 0; k < chunks.size(); ++k) {
      Chunk& ch = chunks[k];
      if (ch.state == State::Unchecked) {
        const Chunk& prev = chunks[k - 1];
        if (prev.state != State::Settled) continue;
        if (ch.begin != prev.end) {
          ch.begin = prev.end;
          ch.state = State::Pending;
          todo.push_back(k);
          continue;
        }
      }
      ch.state = State::Settled;
      if (ch.failed) return false;
    }
  }

  // The final buffers, made on several threads (the pages are touched as they are made).
  std::vector<size_t> first_row(chunks.size() + 1, 0);
  for (size_t k = 0; k < chunks.size(); ++k) first_row[k + 1] = first_row[k] + chunks[k].rows;
  const size_t rows = first_row.back();
  std::vector<std::shared_ptr<Buffer>> data(width), chars(width);
  std::vector<std::pair<std::vector<uint8_t>*, size_t>> buffers;  // each with its final size
  for (size_t j = 0; j < width; ++j) {
    data[j] = std::make_shared<Buffer>();
    switch (types[j]) {
      case SinkType::Int:
      case SinkType::Float: buffers.emplace_back(&data[j]->bytes, rows * 8); break;
      case SinkType::Bool: buffers.emplace_back(&data[j]->bytes, rows); break;
      default: {
        uint64_t total = 0;
        for (const Chunk& ch : chunks) total += ch.text_bytes[j];
        buffers.emplace_back(&data[j]->bytes, (rows + 1) * sizeof(uint64_t));
        chars[j] = std::make_shared<Buffer>();
        buffers.emplace_back(&chars[j]->bytes, total);
        break;
      }
    }
  }
  uint64_t planned = 0;
  for (const auto& [bytes, size] : buffers) planned += size;
  charge_work(planned);  // what the columns take, known before they are made
  for (auto& [bytes, size] : buffers) bytes->reserve(size);
  // The buffers take memory as the chunks fill them, and a chunk's input is given back (o_.pages) once
  // its values are in the columns: the whole input and the whole columns are never held together.
  // grown_to[i][k]: the size buffer i needs once chunk k is filled; the buffers only grow, in any
  // chunk order, under `grow`, and a chunk writes only inside the sizes it grew them to.
  std::vector<std::vector<size_t>> grown_to(buffers.size(), std::vector<size_t>(chunks.size(), 0));
  {
    size_t i = 0;
    for (size_t j = 0; j < width; ++j) {
      uint64_t text_end = 0;
      for (size_t k = 0; k < chunks.size(); ++k) {
        const size_t rows_end = first_row[k + 1];
        switch (types[j]) {
          case SinkType::Int:
          case SinkType::Float: grown_to[i][k] = rows_end * 8; break;
          case SinkType::Bool: grown_to[i][k] = rows_end; break;
          default:
            grown_to[i][k] = (rows_end + 1) * sizeof(uint64_t);
            text_end += chunks[k].text_bytes[j];
            grown_to[i + 1][k] = static_cast<size_t>(text_end);
            break;
        }
      }
      i += types[j] == SinkType::Int || types[j] == SinkType::Float || types[j] == SinkType::Bool ? 1 : 2;
    }
  }
  std::mutex grow;
  auto grow_for_chunk = [&](size_t k) {
    // The pages are backed here, on the chunk's thread, so only the zero fill waits for the others.
    for (size_t i = 0; i < buffers.size(); ++i) {
      const size_t from = k == 0 ? 0 : grown_to[i][k - 1];
      if (grown_to[i][k] > from) populate_range(buffers[i].first->data() + from, grown_to[i][k] - from);
    }
    const std::lock_guard<std::mutex> lock(grow);
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (buffers[i].first->size() < grown_to[i][k]) buffers[i].first->resize(grown_to[i][k]);
    }
  };

  // Every chunk writes its rows; each has its own column states (a column may widen or fail in one
  // chunk only).
  std::vector<std::vector<FillColumn>> fills(chunks.size(), std::vector<FillColumn>(width));
  std::vector<uint64_t> char_base(width, 0);
  for (size_t k = 0; k < chunks.size(); ++k) {
    for (size_t j = 0; j < width; ++j) {
      FillColumn& c = fills[k][j];
      c.type = types[j];
      c.values = data[j]->bytes.data();
      if (types[j] == SinkType::Text) {
        c.offsets = reinterpret_cast<uint64_t*>(data[j]->bytes.data());
        c.chars = chars[j]->bytes.data();
        c.char_pos = char_base[j];
        char_base[j] += chunks[k].text_bytes[j];
        c.char_end = char_base[j];
      }
    }
  }
  run_tasks(chunks.size(), cpus_, [&](size_t k) {
    grow_for_chunk(k);
    fill_chunk(chunks[k], first_row[k], fills[k]);
  });
  for (auto& [bytes, size] : buffers) bytes->resize(size);  // chunks without records grew nothing

  // A column that became float in one chunk is float throughout: integer chunks after that one are
  // converted, which gives what reading them as floats gives except for "-0" read as an integer in a
  // later chunk (then the input is read record by record).
  std::vector<uint8_t> retyped(width, 0);
  std::vector<DType> dtypes(width);
  std::vector<size_t> first_float(width, chunks.size());
  size_t mismatches = 0;
  for (size_t j = 0; j < width; ++j) {
    for (size_t k = 0; k < chunks.size(); ++k) {
      if (types[j] == SinkType::Text && fills[k][j].char_pos != fills[k][j].char_end) {
        GW_RETURN_IF_ERROR(restore_input());
        return false;
      }
    }
    for (size_t k = 0; k < chunks.size(); ++k) {
      const FillColumn& c = fills[k][j];
      mismatches += c.mismatches;
      if (c.type == SinkType::Retyped) retyped[j] = 1;
      if (c.type == SinkType::Float && first_float[j] == chunks.size()) first_float[j] = k;
    }
    if (retyped[j]) continue;
    switch (types[j]) {
      case SinkType::Int: dtypes[j] = first_float[j] < chunks.size() ? DType::Float64 : DType::Int64; break;
      case SinkType::Float: dtypes[j] = DType::Float64; break;
      case SinkType::Bool: dtypes[j] = DType::Boolean; break;
      default: dtypes[j] = DType::String; break;
    }
    for (size_t k = first_float[j] + 1; k < chunks.size(); ++k) {
      if (fills[k][j].neg_zero) {
        GW_RETURN_IF_ERROR(restore_input());
        return false;
      }
    }
  }
  run_tasks(chunks.size(), cpus_, [&](size_t k) {
    for (size_t j = 0; j < width; ++j) {
      if (retyped[j] || dtypes[j] != DType::Float64 || fills[k][j].type != SinkType::Int) continue;
      uint8_t* v = data[j]->bytes.data();
      for (size_t i = first_row[k]; i < first_row[k + 1]; ++i) {
        int64_t iv = 0;
        std::memcpy(&iv, v + i * 8, 8);
        const double dv = static_cast<double>(iv);
        std::memcpy(v + i * 8, &dv, 8);
      }
    }
  });

  columns->assign(width, nullptr);
  rows_ = rows;
  stats_.chunks = chunks.size();
  stats_.mismatched_values = mismatches;
  for (size_t j = 0; j < width; ++j) {
    if (retyped[j]) {
      retyped_.push_back(j);
      data[j].reset();
      chars[j].reset();
      continue;
    }
    BufferPtr validity;
    size_t nulls = 0;
    for (size_t k = 0; k < chunks.size(); ++k) nulls += fills[k][j].nulls.size();
    if (nulls != 0) {
      auto bits = std::make_shared<Buffer>();
      bits->bytes.assign(bitmap::bytes_for(rows), 0xFF);
      if (rows & 7) bits->bytes.back() = static_cast<uint8_t>((1u << (rows & 7)) - 1);
      for (size_t k = 0; k < chunks.size(); ++k) {
        for (size_t r : fills[k][j].nulls) bits->bytes[r >> 3] &= static_cast<uint8_t>(~(1u << (r & 7)));
      }
      validity = std::move(bits);
    }
    (*columns)[j] = std::make_shared<const Column>(dtypes[j], rows, 0, std::move(validity), std::move(data[j]),
                                                   std::move(chars[j]));
  }
  fills.clear();
  if (!retyped_.empty()) {
    // Columns turned into text are read again as text from the same chunks (the others are skipped)
    // and joined.
    GW_RETURN_IF_ERROR(restore_input());
    std::vector<SinkType> text_types(width, SinkType::Retyped);
    for (size_t j : retyped_) text_types[j] = SinkType::Text;
    run_tasks(chunks.size(), cpus_, [&](size_t k) { read_chunk(chunks[k], text_types, window, window_end); });
    for (size_t j : retyped_) {
      std::vector<ColumnPtr> parts;
      parts.reserve(chunks.size());
      for (Chunk& ch : chunks) {
        parts.push_back(ch.cols[j].text.finish());
        ch.cols[j] = ColumnState();
      }
      (*columns)[j] = join_columns(parts, DType::String, cpus_);
    }
  }
  return true;
}

Result<CsvTable> Reader::run() {
  cpus_ = run_parallelism();
  GW_RETURN_IF_ERROR(check_utf8_text(data_, cpus_));
  padded_limit_ = 4 * data_.size() + (size_t{1} << 20);
  feed_threads_ = std::min<size_t>(cpus_, 8);
  Tokenizer tk(data_, o_.separator, o_.max_columns);
  tk.skip_blank_lines();
  if (tk.done()) return make_error("empty CSV");
  if (o_.has_header) GW_RETURN_IF_ERROR(read_header(&tk));
  header_end_ = tk.position();

  RecordBatch batch;
  GW_RETURN_IF_ERROR(tk.next_batch(&batch, std::max<size_t>(o_.infer_rows, 1), SIZE_MAX));
  base_width_ = o_.has_header ? names_.size() : (batch.rows() > 0 ? batch.row(0).size() : 0);
  open_columns(batch);
  std::vector<ColumnPtr> columns;
  GW_ASSIGN_OR_RETURN(const bool chunked, read_chunked(batch, tk.position(), &columns));
  if (!chunked) {
    reserve_for_input(batch, tk.position());
    // The columns take about the records' bytes and a slot of eight bytes per value.
    WorkMeter built;
    built.add(tk.position() - header_end_ + batch.fields.size() * sizeof(uint64_t));
    GW_RETURN_IF_ERROR(feed(batch));
    while (!tk.done()) {
      check_cancelled();
      batch.clear();
      const size_t from = tk.position();
      GW_RETURN_IF_ERROR(tk.next_batch(&batch, o_.batch_rows, o_.batch_fields));
      built.add(tk.position() - from + batch.fields.size() * sizeof(uint64_t));
      GW_RETURN_IF_ERROR(feed(batch));
    }
    feed_queued();
    for (size_t j = 0; j < cols_.size(); ++j) {
      stats_.mismatched_values += cols_[j].mismatches;
      if (cols_[j].retyped) retyped_.push_back(j);
    }
    GW_RETURN_IF_ERROR(reread_retyped_columns());
    columns.reserve(cols_.size());
    for (ColumnState& c : cols_) {
      switch (c.type) {
        case SinkType::Int: columns.push_back(c.ints->finish()); break;
        case SinkType::Float: columns.push_back(c.floats->finish()); break;
        case SinkType::Bool: columns.push_back(c.bools->finish()); break;
        case SinkType::Text:
        case SinkType::Retyped: columns.push_back(c.text.finish()); break;
      }
    }
  }

  const size_t width = cols_.size();
  stats_.added_columns = width > base_width_ ? width - base_width_ : 0;
  std::vector<std::string> names = names_;
  names.resize(width);
  names = unique_names(std::move(names));
  for (size_t j : retyped_) stats_.retyped_columns.push_back(names[j]);
  stats_.rows = rows_;
  GW_ASSIGN_OR_RETURN(DataFrame frame, DataFrame::make(std::move(names), std::move(columns)));
  return CsvTable{std::move(frame), std::move(stats_)};
}

}  // namespace

Result<CsvTable> read_csv(std::string_view data, const CsvReadOptions& options) {
  Reader reader(strip_utf8_bom(data), options);
  return reader.run();
}

}  // namespace gw::csv
