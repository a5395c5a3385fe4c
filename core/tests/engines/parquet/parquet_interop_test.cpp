// The Parquet reader against DuckDB: files written by DuckDB (every codec, data pages v1 and v2 with
// their delta encodings, dictionaries, nested lists, structs and maps, every logical type) and by
// hyparquet-writer (PLAIN, dictionary, DELTA_BINARY_PACKED, DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY,
// BYTE_STREAM_SPLIT, RLE booleans, UUID, FLOAT16) are generated at set-up; DuckDB reads each back and
// every value, null and column name must match ours. Needs node and tests/peers (npm ci); fails
// without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engines/parquet/parquet_reader.h"
#include "support/parquet_peer.h"

namespace gw::parquet {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class ParquetInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/gw_parquet_fx_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto r = test::run_parquet_peer("fixtures '" + dir_ + "'");
    ok_ = r.exit_code == 0;
    if (ok_) files_ = test::PeerJson::parse(r.out).get<std::vector<std::string>>();
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static inline std::string dir_;
  static inline bool ok_ = false;
  static inline std::vector<std::string> files_;
};

TEST_F(ParquetInterop, EveryFixtureReadsAsDuckDbReadsIt) {
  ASSERT_TRUE(ok_) << "the npm peer failed; run `npm ci` in tests/peers";
  ASSERT_GE(files_.size(), 20u);
  std::string args = "duckdb";
  for (const auto& f : files_) args += " '" + f + "'";
  auto peer = test::run_parquet_peer(args);
  ASSERT_EQ(peer.exit_code, 0);
  const test::PeerJson want = test::PeerJson::parse(peer.out);
  for (const auto& f : files_) {
    SCOPED_TRACE(f);
    const std::string bytes = slurp(f);
    auto frame = read_parquet(bytes);
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    const auto& w = want.at(f);
    EXPECT_EQ(frame->names(), w.at("columns").get<std::vector<std::string>>());
    EXPECT_EQ(test::compare_rows(frame->names(), test::canonical_rows(*frame), w.at("rows")), "");
    // Serial decoding gives the same frame.
    ParquetReadOptions serial;
    serial.parallel = false;
    auto again = read_parquet(bytes, serial);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(test::canonical_rows(*again), test::canonical_rows(*frame));
  }
}

TEST_F(ParquetInterop, ColumnsKeepTheirTypes) {
  ASSERT_TRUE(ok_) << "the npm peer failed; run `npm ci` in tests/peers";
  auto types = read_parquet(slurp(dir_ + "/duckdb_types_zstd_v2.parquet"));
  ASSERT_TRUE(types.ok()) << types.error().message();
  const std::vector<std::pair<std::string, DType>> want = {
      {"b", DType::Boolean},     {"i8", DType::Int8},        {"i16", DType::Int16},     {"i32", DType::Int32},
      {"i64", DType::Int64},     {"u8", DType::UInt8},       {"u16", DType::UInt16},    {"u32", DType::UInt32},
      {"u64", DType::UInt64},    {"f32", DType::Float32},    {"f64", DType::Float64},   {"dict_str", DType::String},
      {"d", DType::Date},        {"ts", DType::Datetime},    {"ts_ns", DType::Datetime}, {"ts_tz", DType::Datetime},
      {"t", DType::Time},        {"dec32", DType::Float64},  {"dec64", DType::String},  {"dec128", DType::String},
      {"id", DType::String}};
  for (const auto& [name, dtype] : want) {
    ASSERT_TRUE(types->column(name)) << name;
    EXPECT_EQ(types->column(name)->dtype(), dtype) << name;
  }
  // Timestamps keep the file's unit; UTC-adjusted ones are zoned.
  EXPECT_EQ(types->column("ts")->datetime(), (DatetimeMeta{DatetimeUnit::Micros, ""}));
  EXPECT_EQ(types->column("ts_ms")->datetime(), (DatetimeMeta{DatetimeUnit::Millis, ""}));
  EXPECT_EQ(types->column("ts_ns")->datetime(), (DatetimeMeta{DatetimeUnit::Nanos, ""}));
  EXPECT_EQ(types->column("ts_tz")->datetime(), (DatetimeMeta{DatetimeUnit::Micros, "UTC"}));
  EXPECT_EQ(types->num_rows(), 3000u);
  EXPECT_EQ(types->column("i32")->null_count(), 600u);

  auto nested = read_parquet(slurp(dir_ + "/duckdb_nested_snappy_v1.parquet"));
  ASSERT_TRUE(nested.ok()) << nested.error().message();
  EXPECT_EQ(nested->column("int_list")->dtype(), DType::List);
  EXPECT_EQ(nested->column("st")->dtype(), DType::Struct);
  EXPECT_EQ(nested->column("m")->dtype(), DType::List);
  EXPECT_EQ(nested->column("m")->children()[0]->dtype(), DType::Struct);

  auto empty = read_parquet(slurp(dir_ + "/duckdb_empty.parquet"));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->num_rows(), 0u);
  EXPECT_EQ(empty->num_columns(), 24u);
  EXPECT_EQ(empty->column("ts")->dtype(), DType::Datetime);

  // INTERVAL (12 bytes of months, days and milliseconds) reads as the ISO 8601 duration text.
  auto spans = read_parquet(slurp(dir_ + "/duckdb_interval.parquet"));
  ASSERT_TRUE(spans.ok()) << spans.error().message();
  EXPECT_EQ(spans->column("span")->dtype(), DType::String);
  EXPECT_EQ(spans->column("span")->string_at(13), "P1Y1M13DT2M40.485S");
  EXPECT_EQ(spans->column("days_only")->string_at(0), "P0D");
}

}  // namespace
}  // namespace gw::parquet
