// The shared sheet cache: its maps, its lock holder (poisoning and recovery), and readers and writers
// on several threads.
#include "engines/sheet_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "frame/builder.h"
#include "logging/diag_log.h"

namespace gw {
namespace {

// Builds one column "n" holding 0 to `rows` - 1. The tests tell frames apart by row count, so each
// payload that must be distinguishable needs its own size. The check is an EXPECT because ASSERT
// macros cannot be used in a function that returns a value.
DataFrame frame_of(int64_t rows) {
  std::vector<std::optional<int64_t>> v;
  for (int64_t i = 0; i < rows; ++i) v.push_back(i);
  auto f = DataFrame::make({"n"}, {make_int64_column(v)});
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

// Captures the diagnostic log's events for the duration of a test.
class DiagCapture {
 public:
  // The sink writes into `out_` by reference. The "%v" pattern keeps only the message text, and
  // the "trace" filter lets the lowest level through.
  DiagCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%v");
    diag::install_collector({sink}, *diag::Filter::parse("trace"));
  }
  // The destructor body runs before members are destroyed, so the collector is uninstalled while
  // `out_` still exists.
  ~DiagCapture() { diag::uninstall_collector(); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

TEST(SharedCache, StoreSingleTableAndReplaceIt) {
  SharedCache cache;
  cache.store_single_table(frame_of(3), "csv_data", "csv");
  auto entry = cache.get(0);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->kind(), CachedKind::Frame);
  EXPECT_EQ(entry->row_count(), 3u);
  EXPECT_EQ(cache.sheet_name(0), "csv_data");
  EXPECT_EQ(cache.sheet_names_in_order(), std::vector<std::string>{"csv_data"});
  EXPECT_EQ(cache.engine_name(), "csv");
  EXPECT_EQ(cache.sheet_index("csv_data"), 0u);

  // A second sheet at another index shows that the next store replaces the whole contents and not
  // just index 0.
  cache.insert(4, "extra", CachedData::frame(frame_of(1)));
  cache.store_single_table(frame_of(5), "1c_vt", "vt");
  EXPECT_EQ(cache.sheet_count(), 1u);
  EXPECT_EQ(cache.sheet_names_in_order(), std::vector<std::string>{"1c_vt"});
  EXPECT_EQ(cache.get(0)->row_count(), 5u);
  EXPECT_FALSE(cache.get(4).has_value());
  EXPECT_FALSE(cache.sheet_index("csv_data").has_value());
  EXPECT_EQ(cache.engine_name(), "vt");
}

TEST(SharedCache, NamesInIndexOrderAndRenames) {
  SharedCache cache;
  cache.insert(2, "b", CachedData::frame(frame_of(2)));
  cache.insert(0, "c", CachedData::frame(frame_of(1)));
  cache.insert(1, "a", CachedData::frame(frame_of(4)));
  // Insertion order would give b, c, a and alphabetical order a, b, c; only index order gives c,
  // a, b.
  EXPECT_EQ(cache.sheet_names_in_order(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(cache.sheet_indices(), (std::vector<uint64_t>{0, 1, 2}));
  // Index 0 has 1 row and index 2 has 2; the absent index 9 adds nothing, so the sum is 3.
  EXPECT_EQ(cache.total_rows({0, 2, 9}), 3u);

  // A new name under an index drops the old name's look-up.
  cache.insert(2, "renamed", CachedData::frame(frame_of(7)));
  EXPECT_FALSE(cache.sheet_index("b").has_value());
  EXPECT_EQ(cache.sheet_index("renamed"), 2u);
  EXPECT_EQ(cache.get(2)->row_count(), 7u);
}

TEST(SharedCache, RemoveSheet) {
  SharedCache cache;
  cache.insert(0, "s0", CachedData::frame(frame_of(1)));
  cache.insert(1, "s1", CachedData::frame(frame_of(2)));
  cache.set_engine_name("calamine");
  cache.set_extra_label("x");
  // Setting a label returns the one it replaces, or nothing the first time.
  EXPECT_EQ(cache.set_sheet_label(1, "first"), std::nullopt);
  EXPECT_EQ(cache.set_sheet_label(1, "second"), "first");

  // A reader's copy taken before the removal stays readable after it.
  CachedData held = *cache.get(1);

  cache.remove_sheet(7);  // not present: nothing changes
  EXPECT_EQ(cache.sheet_count(), 2u);
  EXPECT_EQ(cache.engine_name(), "calamine");

  // Removal must clear the entry, the name, the name's look-up and the label together. The engine
  // name stays because sheet 0 is still cached.
  cache.remove_sheet(1);
  EXPECT_FALSE(cache.get(1).has_value());
  EXPECT_FALSE(cache.sheet_name(1).has_value());
  EXPECT_FALSE(cache.sheet_index("s1").has_value());
  EXPECT_FALSE(cache.sheet_label(1).has_value());
  EXPECT_EQ(cache.engine_name(), "calamine");
  ASSERT_NE(held.as_frame(), nullptr);
  EXPECT_EQ(held.as_frame()->num_rows(), 2u);

  cache.remove_sheet(0);  // the last sheet: both texts reset
  EXPECT_EQ(cache.sheet_count(), 0u);
  EXPECT_FALSE(cache.engine_name().has_value());
  EXPECT_FALSE(cache.extra_label().has_value());
}

TEST(SharedCache, ClearLogsItsCountAndEmptiesEverything) {
  // Has to be installed before the first `clear()`, whose message for an empty cache is checked
  // too.
  DiagCapture diag;
  SharedCache cache;
  cache.clear();
  cache.insert(0, "a", CachedData::frame(frame_of(1)));
  // The gap between indices 0 and 3 shows that the logged count is the number of sheets, 2, and
  // not the highest index plus one.
  cache.insert(3, "b", CachedData::frame(frame_of(1)));
  cache.set_engine_name("calamine");
  cache.set_sheet_label(0, "l");
  cache.clear();
  EXPECT_EQ(cache.sheet_count(), 0u);
  EXPECT_TRUE(cache.sheet_names_in_order().empty());
  EXPECT_FALSE(cache.sheet_index("a").has_value());
  EXPECT_FALSE(cache.sheet_label(0).has_value());
  EXPECT_FALSE(cache.engine_name().has_value());
  std::string log = diag.text();
  EXPECT_NE(log.find("[SHARED_CACHE] Clearing 0 sheets"), std::string::npos) << log;
  EXPECT_NE(log.find("[SHARED_CACHE] Clearing 2 sheets"), std::string::npos) << log;
}

TEST(CachedData, KindsAndRowCounts) {
  auto grid = std::make_shared<CellGrid>();
  grid->add(4, 1, CellValue::integer(1));
  grid->add(9, 3, CellValue::text("x"));
  grid->finish();
  CachedData range = CachedData::cell_range(grid);
  EXPECT_EQ(range.kind(), CachedKind::CellRange);
  EXPECT_EQ(static_cast<int>(range.kind()), 0);
  // The row count is the span from first to last used row, 9 - 4 + 1 = 6, although only two cells
  // exist.
  EXPECT_EQ(range.row_count(), 6u);
  EXPECT_EQ(range.as_frame(), nullptr);

  CachedData empty_range = CachedData::cell_range(std::make_shared<CellGrid>());
  EXPECT_EQ(empty_range.row_count(), 0u);

  // The empty middle row counts as well, giving 3.
  auto rows = std::make_shared<RowList>(RowList{{CellValue::integer(1)}, {}, {CellValue::text("a")}});
  CachedData list = CachedData::row_list(rows);
  EXPECT_EQ(static_cast<int>(list.kind()), 2);
  EXPECT_EQ(list.row_count(), 3u);
  EXPECT_NE(list.as_row_list(), nullptr);
  // An accessor for a different kind returns null and does not convert, so callers must test the
  // pointer before using it.
  EXPECT_EQ(list.as_cell_range(), nullptr);

  CachedData frame = CachedData::frame(frame_of(4));
  EXPECT_EQ(static_cast<int>(frame.kind()), 1);
  EXPECT_EQ(frame.row_count(), 4u);
}

TEST(SharedCacheHandle, CopiesShareOneCache) {
  SharedCacheHandle a;
  SharedCacheHandle b = a;
  // The write guard is a temporary that is released at the end of this statement; kept in a
  // variable, it would still hold the lock when `b.read()` asks for it.
  a.write()->store_single_table(frame_of(2), "csv_data", "csv");
  auto r = b.read();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->sheet_name(0), "csv_data");
  // Only the two handles count, even though the read guard in `r` is still alive.
  EXPECT_EQ(a.use_count(), 2);
}

TEST(SharedCacheHandle, ExceptionUnderWriteLockPoisonsReadersNotWriters) {
  DiagCapture diag;
  SharedCacheHandle cache;
  cache.write()->insert(0, "a", CachedData::frame(frame_of(1)));
  EXPECT_FALSE(cache.is_poisoned());

  // An exception caught inside the guard's scope leaves no mark.
  {
    auto w = cache.write();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_FALSE(cache.is_poisoned());
  EXPECT_TRUE(cache.read().ok());

  try {
    // The exception leaves this guard's scope, and that is what sets the mark. Unwinding also
    // releases the lock before the catch block runs. The insert is not rolled back, so the cache
    // holds 2 sheets afterwards.
    auto w = cache.write();
    w->insert(1, "half", CachedData::frame(frame_of(1)));
    throw std::runtime_error("loader failed");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(cache.is_poisoned());

  // `r` stays in scope to the end of the test, so a refused read must not keep the lock, or the
  // later `write()` would block.
  auto r = cache.read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Poisoned lock");

  // Writers and recovering readers go on with the current contents.
  EXPECT_EQ(cache.read_recovering()->sheet_count(), 2u);
  cache.write()->remove_sheet(1);
  EXPECT_EQ(cache.read_recovering()->sheet_count(), 1u);
  std::string log = diag.text();
  EXPECT_NE(log.find("[SHARED_CACHE] ⚠️ Write lock poisoned, attempting recovery"), std::string::npos) << log;
  EXPECT_NE(log.find("[SHARED_CACHE] ⚠️ Lock poisoned, attempting recovery"), std::string::npos) << log;
}

// Reader threads copy entries under the read lock while the main thread evicts and re-inserts sheets.
// Every copy a reader gets must be whole (the right payload for its index) and stay valid after the
// lock is released, whatever the writer does meanwhile.
TEST(SharedCacheHandle, ConcurrentReadersAndWriter) {
  SharedCacheHandle cache;
  constexpr uint64_t kSheets = 8;
  {
    // One guard covers all eight inserts, and the block releases it before the readers start.
    // Sheet i gets i + 1 rows, so a row count identifies its sheet.
    auto w = cache.write();
    for (uint64_t i = 0; i < kSheets; ++i) w->insert(i, "s" + std::to_string(i), CachedData::frame(frame_of(i + 1)));
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it; everything else is shared by reference
    // and must outlive the threads, which the joins below ensure.
    readers.emplace_back([&, t] {
      uint64_t i = static_cast<uint64_t>(t);
      while (!stop.load()) {
        // Declared outside the inner block so that the copy outlives the read guard and is
        // examined without the lock.
        std::optional<CachedData> entry;
        {
          auto r = cache.read();
          if (!r.ok()) {
            ++bad;
            return;
          }
          entry = (*r)->get(i % kSheets);
          // Both calls run under one guard, so a mismatch would mean that the cache's maps were
          // seen half updated.
          if ((*r)->sheet_count() != (*r)->sheet_names_in_order().size()) ++bad;
        }
        // A missing entry is allowed, since the writer may be between removal and insertion.
        // Otherwise i = 10 selects sheet 2, which must have 3 rows.
        if (entry && entry->row_count() != i % kSheets + 1) ++bad;
        ++reads;
        ++i;
      }
    });
  }
  for (int round = 0; round < 300; ++round) {
    uint64_t i = static_cast<uint64_t>(round) % kSheets;
    // Removal and insertion take the lock separately, which lets readers in between them to see
    // only seven sheets.
    cache.write()->remove_sheet(i);
    cache.write()->insert(i, "s" + std::to_string(i), CachedData::frame(frame_of(i + 1)));
  }
  // On a busy machine the writer can finish before any reader got a turn: give them one, bounded.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends at the first completed read or after ten seconds; in the second case the check on `reads`
  // below fails instead of the test hanging.
  while (reads.load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Must come before the joins, because the readers loop until they see it.
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  // Every round puts back the sheet it removed, so all eight are present at the end.
  EXPECT_EQ(cache.read_recovering()->sheet_count(), kSheets);
}

}  // namespace
}  // namespace gw
