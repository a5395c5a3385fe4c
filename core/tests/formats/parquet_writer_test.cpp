// The Parquet writer: every frame dtype, nulls, nested List/Struct columns and every codec, read back
// by our reader, by DuckDB and by hyparquet (tests/peers, `npm ci`; the tests fail without node);
// the codec option's exact spelling, dictionary choice, statistics and row groups from the footer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "parquet/codecs.h"
#include "parquet/metadata.h"
#include "engines/parquet/parquet_reader.h"
#include "formats/writers/parquet_writer.h"
#include "formats/writers/registry.h"
#include "frame/builder.h"
#include "support/parquet_peer.h"
#include "support/writer_fixture.h"

namespace gw {
namespace {

using parquet::Codec;

// One column for each dtype plus three nested ones, with values that depend only on the row
// number, so that expected statistics can be worked out by hand. `rows` may be 0, which gives the
// same schema without data. Tests address columns by name and also by position, so a new column
// belongs at the end or the indexes must be adjusted.
DataFrame sample_frame(size_t rows) {
  std::vector<std::optional<bool>> b;
  std::vector<std::optional<int64_t>> i8, i16, i32, i64, u8, u16, u32, dt, tm, dur;
  std::vector<std::optional<uint64_t>> u64;
  std::vector<std::optional<double>> f64;
  std::vector<std::optional<float>> f32;
  std::vector<std::optional<int32_t>> d;
  std::vector<std::optional<std::string>> s, cat;
  for (size_t r = 0; r < rows; ++r) {
    const auto x = static_cast<int64_t>(r);
    // Rows 3, 10, 17 and so on are null, but only in b, i32, f64 and s; the other scalar columns
    // apart from `nothing` have no nulls.
    const bool null = r % 7 == 3;
    b.push_back(null ? std::nullopt : std::optional<bool>(r % 3 == 0));
    // Cycles through -100 to 99, which gives 200 distinct values for the dictionary check.
    i8.push_back(x % 200 - 100);
    i16.push_back(x * 31 % 60000 - 30000);
    i32.push_back(null ? std::nullopt : std::optional<int64_t>(x * 7919 - 1000000));
    i64.push_back(x * 1000000007LL - 5000000000000LL);
    u8.push_back(x % 256);
    u16.push_back(x * 13 % 65536);
    // Counts down from the largest 32-bit unsigned value, so the values lie above the signed
    // 32-bit range.
    u32.push_back(4294967295LL - x * 3);
    u64.push_back(18446744073709551615ULL - static_cast<uint64_t>(r));
    f32.push_back(static_cast<float>(x) / 3.0f);
    // Row 5 holds negative zero, whose sign is lost if a value passes through an integer or is
    // normalised.
    f64.push_back(null ? std::nullopt : std::optional<double>(r == 5 ? -0.0 : static_cast<double>(x) / 7.0 - 40.25));
    d.push_back(static_cast<int32_t>(x * 17 % 40000 - 3650));
    // Microseconds: the first value is 365 days before 1970, and each row adds an hour and 123
    // microseconds, so both negative times and fractions of a second occur.
    dt.push_back(x * 3600000123LL - 86400000000LL * 365);
    // The modulus is one day in microseconds, which keeps each value a valid time of day.
    tm.push_back(x * 1234567 % 86400000000LL);
    dur.push_back(x * 1000);
    // r * r makes each non-null text distinct, so a dictionary does not pay. The Cyrillic prefix
    // makes byte and character counts differ, and every fifth row adds a tab and quotes.
    s.push_back(null ? std::nullopt : std::optional<std::string>("текст " + std::to_string(r * r) + (r % 5 == 0 ? "\t\"q\"" : "")));
    cat.push_back("cat" + std::to_string(r % 10));
  }
  // Nested: a list of ints with null elements and null/empty lists, a struct with a list inside, and a
  // list of structs.
  std::vector<uint64_t> offsets{0};
  std::vector<std::optional<int64_t>> items;
  std::vector<bool> list_valid;
  for (size_t r = 0; r < rows; ++r) {
    // Null lists (r % 5 == 1) and empty lists (r % 5 == 2) both repeat the previous offset; only
    // this flag tells them apart.
    list_valid.push_back(r % 5 != 1);
    if (r % 5 == 1 || r % 5 == 2) {
      offsets.push_back(offsets.back());
      continue;
    }
    // A list has r % 4 + 1 elements and its second one is null. Row 3 gives 30, null, 32, 33; row
    // 0 gives just 0.
    for (size_t k = 0; k < r % 4 + 1; ++k) items.push_back(k == 1 ? std::nullopt : std::optional<int64_t>(r * 10 + k));
    // The end of this row's list is the start of the next, so `offsets` ends up with rows + 1
    // entries.
    offsets.push_back(items.size());
  }
  ColumnPtr list = *make_list_column(offsets, make_int64_column(items), list_valid);
  std::vector<bool> st_valid;
  std::vector<std::optional<std::string>> names;
  for (size_t r = 0; r < rows; ++r) {
    // The children keep their values under a null struct: in row 0 the struct is null while its
    // list still holds one element. The written file must show the null and not the child.
    st_valid.push_back(r % 6 != 0);
    names.push_back(r % 4 == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(r)));
  }
  ColumnPtr st = *make_struct_column({"name", "tags"}, {make_string_column(names), list}, rows, st_valid);
  std::vector<uint64_t> los_offsets{0};
  // Lengths 0, 1, 2 repeat, so the offsets run 0, 0, 1, 3, 3, 4, 6.
  for (size_t r = 0; r < rows; ++r) los_offsets.push_back(los_offsets.back() + r % 3);
  std::vector<std::optional<int64_t>> ks;
  std::vector<std::optional<std::string>> vs;
  // The last offset is the total number of elements, so the struct's children have exactly that
  // many rows.
  for (size_t k = 0; k < los_offsets.back(); ++k) {
    ks.push_back(static_cast<int64_t>(k));
    vs.push_back(k % 2 ? std::nullopt : std::optional<std::string>("v" + std::to_string(k)));
  }
  ColumnPtr structs = *make_struct_column({"k", "v"}, {make_int64_column(ks), make_string_column(vs)}, ks.size());
  ColumnPtr list_of_struct = *make_list_column(los_offsets, structs);

  // Names and columns are matched by position, so the two lists must be kept in step.
  return test::frame_of(
      {"b", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64", "d", "dt", "tm", "dur", "s", "cat",
       "nothing", "list", "st", "los"},
      {make_bool_column(b), make_fixed_column<int8_t, int64_t>(DType::Int8, i8),
       make_fixed_column<int16_t, int64_t>(DType::Int16, i16), make_fixed_column<int32_t, int64_t>(DType::Int32, i32),
       make_int64_column(i64), make_fixed_column<uint8_t, int64_t>(DType::UInt8, u8),
       make_fixed_column<uint16_t, int64_t>(DType::UInt16, u16), make_fixed_column<uint32_t, int64_t>(DType::UInt32, u32),
       make_fixed_column<uint64_t, uint64_t>(DType::UInt64, u64), make_fixed_column<float, float>(DType::Float32, f32),
       make_float64_column(f64), make_date_column(d), make_fixed_column<int64_t>(DType::Datetime, dt),
       make_fixed_column<int64_t>(DType::Time, tm), make_fixed_column<int64_t>(DType::Duration, dur),
       make_string_column(s), make_string_column(cat), Column::nulls(DType::Null, rows), list, st, list_of_struct});
}

// A failed write is recorded as a test failure, but the bytes collected so far are still returned.
std::string write_bytes(const DataFrame& f, const ParquetWriteOptions& o) {
  StringSink sink;
  Status st = write_parquet(f, sink, o);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return sink.data();
}

// A Parquet file ends with the footer, its length in 4 little-endian bytes and the 4-byte magic.
// The length therefore starts 8 bytes before the end, and the footer `len` bytes before that.
parquet::FileMetaData footer_of(const std::string& file) {
  uint32_t len;
  std::memcpy(&len, file.data() + file.size() - 8, 4);
  auto m = parquet::parse_file_metadata(std::string_view(file).substr(file.size() - 8 - len, len));
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : parquet::FileMetaData{};
}

// Four rows covering integers, texts and lists with nulls. The offsets 0, 1, 1, 3, 3 give the
// lists [7], [], [8, null] and []. It is kept small because the damage test reads it once for each
// length and three times for each byte.
std::string small_nested_file() {
  auto frame = DataFrame::make({"n", "s", "l"},
                               {make_int64_column({1, std::nullopt, 3, 4}), make_string_column({"x", "y", std::nullopt, "zz"}),
                                *make_list_column({0, 1, 1, 3, 3}, make_int64_column({7, 8, std::nullopt}))});
  StringSink sink;
  EXPECT_TRUE(write_parquet(*frame, sink, {}).ok());
  return sink.data();
}

class ParquetWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gw_parquet_w_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The unnamed stream is closed at the end of its statement, so the file is complete on disk
  // before a peer process opens the returned path.
  std::string save(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

TEST_F(ParquetWriterTest, EveryCodecReadsBackByUsDuckDbAndHyparquet) {
  const DataFrame frame = sample_frame(2500);
  // Taken from the source frame and not from a written file, so a mistake shared by our writer and
  // reader still shows against the peers.
  const test::PeerJson ours = test::canonical_rows(frame);
  std::vector<std::string> files;
  for (Codec codec : {Codec::Snappy, Codec::Gzip, Codec::Zstd, Codec::Lz4Raw, Codec::Uncompressed}) {
    ParquetWriteOptions o;
    o.codec = codec;
    // 2500 rows split into groups of 1000, 1000 and 500.
    o.row_group_rows = 1000;  // three row groups
    o.page_bytes = 2048;      // many pages
    const std::string bytes = write_bytes(frame, o);
    auto back = parquet::read_parquet(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->names(), frame.names());
    EXPECT_EQ(test::compare_rows(frame.names(), test::canonical_rows(*back), ours), "") << parquet::codec_name(codec);
    for (size_t c = 0; c < frame.num_columns(); ++c) {
      // Every dtype comes back as itself; the Duration has no Parquet type and returns as Int64.
      const DType want = frame.column(c)->dtype() == DType::Duration ? DType::Int64 : frame.column(c)->dtype();
      EXPECT_EQ(back->column(c)->dtype(), want) << frame.name(c);
    }
    // A file written with the wrong codec would still read back correctly, so the codec and the
    // group count are checked in the footer itself.
    const parquet::FileMetaData meta = footer_of(bytes);
    EXPECT_EQ(meta.row_groups.size(), 3u);
    EXPECT_EQ(meta.row_groups[0].columns[0].meta->codec, codec);
    files.push_back(save(std::string(parquet::codec_name(codec)) + ".parquet", bytes));
  }
  std::string args;
  // The paths go into one argument string, each in single quotes, so a single run of each peer
  // covers all five files.
  for (const auto& f : files) args += " '" + f + "'";
  auto duck = test::run_parquet_peer("duckdb" + args);
  ASSERT_EQ(duck.exit_code, 0) << "the npm peer failed; run `npm ci` in tests/peers";
  auto hyp = test::run_parquet_peer("hyparquet" + args);
  ASSERT_EQ(hyp.exit_code, 0) << "the npm peer failed; run `npm ci` in tests/peers";
  const auto dj = test::PeerJson::parse(duck.out);
  const auto hj = test::PeerJson::parse(hyp.out);
  // The peers key their JSON by file path, exactly as it was passed to them.
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(dj.at(f).at("columns").get<std::vector<std::string>>(), frame.names());
    EXPECT_EQ(test::compare_rows(frame.names(), ours, dj.at(f).at("rows")), "");
    EXPECT_EQ(test::compare_rows(frame.names(), ours, hj.at(f).at("rows")), "");
  }
  // DuckDB sees the native types.
  const std::vector<std::string> types = dj.at(files[0]).at("types").get<std::vector<std::string>>();
  // The indexes follow the column order of sample_frame: 7 is u32, 8 is u64, 11 is d, 15 is s and
  // 18 is list.
  EXPECT_EQ(types[0], "BOOLEAN");
  EXPECT_EQ(types[1], "TINYINT");
  EXPECT_EQ(types[7], "UINTEGER");
  EXPECT_EQ(types[8], "UBIGINT");
  EXPECT_EQ(types[9], "FLOAT");
  EXPECT_EQ(types[11], "DATE");
  EXPECT_EQ(types[12], "TIMESTAMP");
  EXPECT_EQ(types[13], "TIME");
  EXPECT_EQ(types[15], "VARCHAR");
  EXPECT_EQ(types[18], "BIGINT[]");
}

TEST_F(ParquetWriterTest, CodecOptionIsMatchedExactly) {
  const std::vector<std::pair<std::optional<std::string>, Codec>> cases = {
      {std::nullopt, Codec::Snappy}, {"snappy", Codec::Snappy}, {"gzip", Codec::Gzip},
      {"zstd", Codec::Zstd},         {"lz4", Codec::Lz4Raw},    {"LZ4", Codec::Uncompressed},
      {"Snappy", Codec::Uncompressed}, {" zstd", Codec::Uncompressed}, {"", Codec::Uncompressed},
      {"brotli", Codec::Uncompressed}};
  // An absent option means Snappy, but a present one that does not match exactly means no
  // compression, so "LZ4" and " zstd" do not fall back to the default.
  for (const auto& [text, codec] : cases) EXPECT_EQ(parquet_codec_for(text), codec) << text.value_or("<absent>");

  // Through the registry and the write option.
  const FormatWriter* w = writer_by_name("parquet");
  ASSERT_NE(w, nullptr);
  for (const auto& [text, codec] : std::vector<std::pair<std::string, Codec>>{{"lz4", Codec::Lz4Raw}, {"LZ4", Codec::Uncompressed}}) {
    Json config = Json::parse(R"({"write":{"options":{"parquet_compression":")" + text + R"("}}})");
    ReportHandle handle("sheet_0");
    const WriteOptions options = parse_job_options(&config).write;
    // The context holds a pointer to `options`, so that object has to live until the write is
    // done.
    WriteContext ctx{handle, &options};
    StringSink sink;
    ASSERT_TRUE(w->write(sample_frame(10), sink, ctx).ok());
    EXPECT_EQ(footer_of(sink.data()).row_groups[0].columns[0].meta->codec, codec) << text;
  }
  // Null write options count as an absent codec option and give Snappy.
  ReportHandle handle("sheet_0");
  StringSink sink;
  ASSERT_TRUE(w->write(sample_frame(10), sink, WriteContext{handle, nullptr}).ok());
  EXPECT_EQ(footer_of(sink.data()).row_groups[0].columns[0].meta->codec, Codec::Snappy);
}

TEST_F(ParquetWriterTest, DictionaryWhereItPaysAndStatistics) {
  const DataFrame frame = sample_frame(5000);
  const parquet::FileMetaData meta = footer_of(write_bytes(frame, {}));
  // The default options keep 5000 rows in one group, so the statistics below cover the whole
  // column.
  ASSERT_EQ(meta.row_groups.size(), 1u);
  // Finds a chunk by its top-level column name; a nested column would give its first leaf. The
  // static fallback lets the lambda return a reference after recording the failure.
  auto chunk = [&](const std::string& name) -> const parquet::ColumnMetaData& {
    for (const auto& c : meta.row_groups[0].columns) {
      if (c.meta->path_in_schema[0] == name) return *c.meta;
    }
    static parquet::ColumnMetaData none;
    ADD_FAILURE() << name;
    return none;
  };
  auto has_dict = [&](const std::string& name) { return chunk(name).dictionary_page_offset.has_value(); };
  EXPECT_TRUE(has_dict("cat"));   // ten distinct texts
  EXPECT_TRUE(has_dict("i8"));    // 200 distinct values
  EXPECT_FALSE(has_dict("i64"));  // all distinct
  EXPECT_FALSE(has_dict("s"));
  const parquet::Statistics& st = *chunk("i32").statistics;
  int32_t lo, hi;
  // Min and max are stored as the raw bytes of the physical type, hence the copy into an int32_t.
  // Row 0 gives the minimum, -1000000. Row 4999 is not null (4999 % 7 is 1), so the last row gives
  // the maximum.
  std::memcpy(&lo, st.min_value->data(), 4);
  std::memcpy(&hi, st.max_value->data(), 4);
  EXPECT_EQ(lo, -1000000);
  EXPECT_EQ(hi, 4999 * 7919 - 1000000);
  EXPECT_EQ(*st.null_count, 714);  // rows 3, 10, 17, ...
  // Text bounds are the bare bytes without a length prefix.
  EXPECT_EQ(*chunk("cat").statistics->min_value, "cat0");
  EXPECT_EQ(*chunk("cat").statistics->max_value, "cat9");
  uint32_t umax;
  std::memcpy(&umax, chunk("u32").statistics->max_value->data(), 4);
  EXPECT_EQ(umax, 4294967295u);  // unsigned order
  // A column with nulls alone has no bounds to give, but its null count is still written.
  EXPECT_FALSE(chunk("nothing").statistics->min_value.has_value());
  EXPECT_EQ(*chunk("nothing").statistics->null_count, 5000);
}

TEST_F(ParquetWriterTest, EmptyFrameGivesAValidFile) {
  const DataFrame frame = sample_frame(0);
  const std::string bytes = write_bytes(frame, {});
  // The magic stands at both ends even when there are no rows between them.
  EXPECT_EQ(bytes.substr(0, 4), "PAR1");
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "PAR1");
  auto back = parquet::read_parquet(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->num_rows(), 0u);
  EXPECT_EQ(back->names(), frame.names());
  const std::string path = save("empty.parquet", bytes);
  auto duck = test::run_parquet_peer("duckdb '" + path + "'");
  ASSERT_EQ(duck.exit_code, 0);
  const auto j = test::PeerJson::parse(duck.out).at(path);
  EXPECT_EQ(j.at("rows").size(), 0u);
  EXPECT_EQ(j.at("columns").get<std::vector<std::string>>(), frame.names());
}

TEST_F(ParquetWriterTest, IllFormedTextIsWrittenAsUtf8) {
  // The offsets 0, 1, 1, 2 put the valid text in row 0, an empty list in row 1 and the broken text
  // in row 2, so ill-formed bytes are tested at top level and inside a list.
  const DataFrame frame = test::frame_of({"s", "l"}, {make_string_column({"ok", std::string("bad\xFF\xC3"), std::nullopt}),
                                                     *make_list_column({0, 1, 1, 2}, make_string_column({"ж", std::string("\xE0\x80")}))});
  const std::string path = save("bad.parquet", write_bytes(frame, {}));
  auto duck = test::run_parquet_peer("duckdb '" + path + "'");
  ASSERT_EQ(duck.exit_code, 0) << "DuckDB refused the file";
  const auto rows = test::PeerJson::parse(duck.out).at(path).at("rows");
  EXPECT_EQ(rows[0][0], "ok");
  // 0xFF and the cut-short 0xC3 each become one U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(rows[1][0].get<std::string>(), "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(rows[2][0], nullptr);
  // Only the first replacement character is compared, so the test does not fix how many the two
  // bad bytes produce.
  EXPECT_EQ(rows[2][1][0].get<std::string>().substr(0, 3), "\xEF\xBF\xBD");
}

TEST_F(ParquetWriterTest, SinkFailureEndsTheWriteWithItsText) {
  test::RecordingSink sink(2, "disk full");
  Status st = write_parquet(sample_frame(100), sink, {});
  ASSERT_FALSE(st.ok());
  // The sink's own message must come through unchanged, with nothing put around it.
  EXPECT_EQ(st.error().message(), "disk full");
}

// Our reader on every truncation and every damaged byte of a small file of ours: a clean error or a
// read, never a crash, within a small budget.
TEST_F(ParquetWriterTest, EveryTruncationAndEveryDamagedByteOfOurFileIsHandled) {
  const std::string good = small_nested_file();
  // The intact file has to be readable first, or the refusals below would prove nothing.
  ASSERT_TRUE(parquet::read_parquet(good).ok());
  parquet::ParquetReadOptions o;
  // 64 MiB of decoded data at most, so a damaged length or count cannot ask for an unbounded
  // amount of memory.
  o.limits.max_decoded_bytes = 64 << 20;
  o.parallel = false;
  // Each proper prefix, from 0 bytes to one byte short, must be refused.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parquet::read_parquet(good.substr(0, n), o).ok()) << n;
  size_t refused = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all bits. None of them is zero, so the
    // byte really changes each time.
    for (uint8_t x : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ x);
      auto r = parquet::read_parquet(bad, o);  // either outcome, but no crash and bounded memory
      refused += r.ok() ? 0 : 1;
    }
  }
  // There are three attempts for each byte, so more than a third must be refused. Not all can be:
  // a changed data value may still be a well-formed file.
  EXPECT_GT(refused, good.size());
}

}  // namespace
}  // namespace gw
