// A scripted in-memory engine for the reader and pipeline tests: its "workbook" is a map of sheet
// frames that load_file_into_cache puts into the cache; reads can fail, throw or be slowed per sheet,
// and every read is recorded. Copies made by clone_box share the script and keep their own last-read
// record, as real engines do. Also builds small string frames.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engines/engine.h"
#include "engines/engine_factory.h"
#include "engines/sheet_cache.h"
#include "frame/builder.h"
#include "preprocessing/type_detection.h"

namespace gw::test {

// A frame of `cols` string columns c0, c1, ... and `rows` rows holding "r<row>c<col>".
inline DataFrame string_frame(size_t rows, size_t cols) {
  std::vector<std::string> names;
  std::vector<ColumnPtr> columns;
  for (size_t c = 0; c < cols; ++c) {
    StringColumnBuilder b;
    for (size_t r = 0; r < rows; ++r) b.append(fmt::format("r{}c{}", r, c));
    names.push_back(fmt::format("c{}", c));
    columns.push_back(b.finish());
  }
  return DataFrame::make(std::move(names), std::move(columns)).value();
}

struct FakeScript {
  struct Sheet {
    std::string name;
    DataFrame frame;
  };
  struct ReadCall {
    uint64_t sheet_index;
    std::optional<uint64_t> data_start_row;
    std::optional<uint64_t> max_read_rows;
  };

  std::map<uint64_t, Sheet> sheets;
  std::optional<std::string> load_error;
  std::set<uint64_t> fail_read;   // the engine answers "engine failed on sheet <i>"
  std::set<uint64_t> throw_read;  // the engine throws
  std::map<uint64_t, std::chrono::milliseconds> read_delay;
  std::chrono::milliseconds default_delay{0};

  // Observed.
  std::mutex mu;
  std::vector<ReadCall> reads;
  std::atomic<int> clones{0};
  std::optional<size_t> detect_rows;
  SheetReadOptionsMap options;
  bool options_set = false;

  void add_sheet(uint64_t index, std::string name, DataFrame frame) {
    sheets[index] = Sheet{std::move(name), std::move(frame)};
  }
  std::vector<ReadCall> read_calls() {
    std::lock_guard lock(mu);
    return reads;
  }
};

// The column kinds a read of sheet i reports: one per column, all Number for odd sheets and String
// for even ones, so that a package carrying another sheet's kinds shows.
inline ColumnKinds fake_kinds(uint64_t sheet_index, size_t columns) {
  return ColumnKinds(columns, sheet_index % 2 ? ColumnKind::Number : ColumnKind::String);
}

class FakeEngine final : public Engine {
 public:
  explicit FakeEngine(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}

  Status load_file_into_cache(SharedBytes /*data*/, std::string_view /*path*/, const SharedCacheHandle& cache,
                              const ReportHandle& /*report*/) override {
    if (script_->load_error) return Error(*script_->load_error);
    auto guard = cache.write();
    guard->clear();
    for (const auto& [index, sheet] : script_->sheets) guard->insert(index, sheet.name, CachedData::frame(sheet.frame));
    return Status::success();
  }
  void set_sheet_read_options(SheetReadOptionsMap options) override {
    std::lock_guard lock(script_->mu);
    script_->options = std::move(options);
    script_->options_set = true;
  }
  void set_detect_sample_rows(std::optional<size_t> rows) override {
    std::lock_guard lock(script_->mu);
    script_->detect_rows = rows;
  }
  Result<SheetFrame> read_sheet_from_cached_data(const CachedData& cached, uint64_t sheet_index,
                                                 std::optional<uint64_t> data_start_row,
                                                 std::optional<uint64_t> max_read_rows,
                                                 const ReportHandle& /*report*/) override {
    {
      std::lock_guard lock(script_->mu);
      script_->reads.push_back({sheet_index, data_start_row, max_read_rows});
    }
    auto delay = script_->default_delay;
    if (auto it = script_->read_delay.find(sheet_index); it != script_->read_delay.end()) delay = it->second;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (script_->throw_read.count(sheet_index)) throw std::runtime_error("engine exploded");
    if (script_->fail_read.count(sheet_index)) return Error(fmt::format("engine failed on sheet {}", sheet_index));
    const DataFrame* frame = cached.as_frame();
    if (frame == nullptr) return Error("not a frame");
    DataFrame out = *frame;
    if (max_read_rows && out.num_rows() > *max_read_rows) out = out.head(*max_read_rows);
    last_.store(fake_kinds(sheet_index, out.num_columns()),
                RuleIndices{std::vector<std::optional<size_t>>(out.num_columns()),
                            std::vector<std::optional<size_t>>(out.num_columns())});
    // Give another worker the chance to overwrite a shared record before this one is reported.
    std::this_thread::yield();
    SheetFrame result{std::move(out), 0, {}};
    result.column_names = result.frame.names();
    return result;
  }
  Result<SheetFrame> read_sheet(std::string_view, uint64_t) override { return Error("direct reads refused"); }
  Status load_file(std::string_view) override { return Error("direct reads refused"); }
  Result<std::vector<std::string>> sheet_names(std::string_view) override { return Error("direct reads refused"); }
  std::optional<ColumnKinds> last_column_types() const override { return last_.column_types(); }
  std::optional<RuleIndices> last_rule_indices() const override { return last_.rule_indices(); }
  std::unique_ptr<Engine> clone_box() const override {
    script_->clones.fetch_add(1);
    auto copy = std::make_unique<FakeEngine>(script_);
    copy->last_ = last_;
    return copy;
  }
  std::span<const std::string_view> supported_formats() const override {
    static constexpr std::string_view kFormats[] = {"xlsx"};
    return kFormats;
  }
  std::string_view name() const override { return "calamine"; }

 private:
  std::shared_ptr<FakeScript> script_;
  LastReadRecord last_;
};

// Engine makers whose workbook engine is a FakeEngine over `script`.
inline EngineMakers fake_makers(const std::shared_ptr<FakeScript>& script) {
  EngineMakers makers;
  makers.workbook = [script](const JobOptionsPtr&) -> std::unique_ptr<Engine> {
    return std::make_unique<FakeEngine>(script);
  };
  return makers;
}

}  // namespace gw::test
