// The "1c_VT" writer: exact documents for frames of every value class, the empty table, the chunk
// settings and chunked hand-over to the sink, log lines and stats, and sink failures.
#include "formats/writers/vt_writer.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "formats/writers/output_stream.h"
#include "frame/builder.h"
#include "frame/value_text.h"
#include "support/writer_fixture.h"

namespace gw {
namespace {

using test::frame_of;
using test::RecordingSink;

// The outcome of one write. The report is a snapshot taken after the writer returns, and writes
// counts the calls the sink received, which shows how the bytes were split.
struct WriteRun {
  Status status;
  std::string bytes;
  SheetReport report;
  size_t writes = 0;
};

// Without a config the context gets a null pointer rather than default options, so the tests using
// it cover the writer's own defaults. The options are a named local because the context only
// points at them and they must last through the write.
WriteRun run_vt(const DataFrame& frame, const Json* config = nullptr) {
  ReportHandle report("sheet_0");
  RecordingSink sink;
  const WriteOptions options = parse_job_options(config).write;
  WriteContext ctx{report, config ? &options : nullptr};
  Status st = Vt1cWriter().write(frame, sink, ctx);
  return WriteRun{st, sink.data, report.snapshot(), sink.writes.size()};
}

// Keeps the order of the lines and drops their levels, for comparing a whole log at once.
std::vector<std::string> log_texts(const SheetReport& r) {
  std::vector<std::string> out;
  for (const auto& e : r.logs) out.push_back(e.msg);
  return out;
}

// Matches the level and the beginning of the message only, because the ends of some lines hold
// timings that differ from run to run. A message shorter than the prefix doesn't match.
bool has_log(const SheetReport& r, LogLevel level, std::string_view prefix) {
  return std::any_of(r.logs.begin(), r.logs.end(), [&](const LogEntry& e) {
    return e.level == level && e.msg.compare(0, prefix.size(), prefix) == 0;
  });
}

// Stops right before the column count, so a test appends the count and a comma, such as "15,", and
// goes on with the columns.
constexpr std::string_view kHead = R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{)";

// The bytes equal those the format tests assemble piece by piece, which here also checks the
// commas the writer itself puts between columns, values and records.
TEST(VtWriter, WritesTheTwoColumnExample) {
  DataFrame f = frame_of({"a", "b"}, {make_string_column({"x", std::nullopt}), make_float64_column({1.5, std::nullopt})});
  WriteRun r = run_vt(f);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(r.bytes,
            R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{2,{0,"a",{"Pattern",{"S",1024,1}},"",0},)"
            R"({1,"b",{"Pattern",{"N"}},"",0}}, {2,2,0,0,1, 1, {1,2, {2,0,2,{"S","x"},{"N",1.5},0},)"
            R"({2,1,2,{"S",""},{"N",0},0}}, 1,1 },{0,0}}} )");
  // Head, display block, data head, the rows, then the three closing pieces: one write each.
  EXPECT_EQ(r.writes, 7u);
}

TEST(VtWriter, EveryValueClassAndItsNullForm) {
  const int64_t ms = 1000;  // microseconds per millisecond
  // The second row holds mostly nulls, with a few real values among them: the u64 zero gives the
  // same {"N",0} as a null, while NaN is a value and stays NaN. The timestamp of -1 ms goes down
  // to 19691231235959.
  DataFrame f = frame_of(
      {"u8", "i16", "f32", "f64", "i64", "u64", "ts", "d", "ok", "t", "tm", "dur", "nothing", "a\"b", ""},
      {make_fixed_column<uint8_t>(DType::UInt8, {200, std::nullopt}),
       make_fixed_column<int16_t>(DType::Int16, {-5, std::nullopt}),
       make_fixed_column<float>(DType::Float32, {0.1f, std::nullopt}),
       make_float64_column({3.0, std::nan("")}),
       make_int64_column({3, std::nullopt}),
       make_fixed_column<uint64_t>(DType::UInt64, {std::numeric_limits<uint64_t>::max(), 0}),
       make_fixed_column<int64_t>(DType::Datetime, {1700000000123 * ms, -1 * ms}),
       make_date_column({days_from_civil(2024, 3, 5), std::nullopt}),
       make_bool_column({true, std::nullopt}),
       make_string_column({"say \"hi\"", std::nullopt}),
       make_fixed_column<int64_t>(DType::Time, {(14 * 3600 + 7 * 60 + 9) * 1'000'000LL, std::nullopt}),
       make_fixed_column<int64_t>(DType::Duration, {90'500'000, std::nullopt}),
       Column::nulls(DType::Null, 2),
       make_bool_column({false, false}),
       make_string_column({"", "q"})});
  WriteRun r = run_vt(f);
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  // The counts in the document follow from 15 columns and 2 rows: display pairs run from 1 to 14,
  // each record repeats 15 after its row number, and the tail is "14,1 ".
  const std::string expected =
      std::string(kHead) + "15," +
      R"({0,"u8",{"Pattern",{"N"}},"",0},{1,"i16",{"Pattern",{"N"}},"",0},{2,"f32",{"Pattern",{"N"}},"",0},)"
      R"({3,"f64",{"Pattern",{"N"}},"",0},{4,"i64",{"Pattern",{"N"}},"",0},{5,"u64",{"Pattern",{"N"}},"",0},)"
      R"({6,"ts",{"Pattern",{"D"}},"",0},{7,"d",{"Pattern",{"D"}},"",0},{8,"ok",{"Pattern",{"B"}},"",0},)"
      R"({9,"t",{"Pattern",{"S",1024,1}},"",0},{10,"tm",{"Pattern",{"S",1024,1}},"",0},)"
      R"({11,"dur",{"Pattern",{"S",1024,1}},"",0},{12,"nothing",{"Pattern",{"S",1024,1}},"",0},)"
      R"({13,"a""b",{"Pattern",{"B"}},"",0},{14,"",{"Pattern",{"S",1024,1}},"",0}}, )"
      R"({2,15,0,0,1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, )"
      R"({1,2, )"
      R"({2,0,15,{"N",200},{"N",-5},{"N",0.10000000149011612},{"N",3.0},{"N",3},{"N",18446744073709551615},)"
      R"({"D",20231114221320},{"D",20240305000000},{"B",1},{"S","say ""hi"""},{"S","14:07:09"},)"
      R"({"S","PT90.5S"},{"S",""},{"B",0},{"S",""},0},)"
      R"({2,1,15,{"N",0},{"N",0},{"N",0},{"N",NaN},{"N",0},{"N",0},{"D",19691231235959},)"
      R"({"D",00010101000000},{"B",0},{"S",""},{"S",""},{"S",""},{"S",""},{"B",0},{"S","q"},0}}, )"
      R"(14,1 },{0,0}}} )";
  EXPECT_EQ(r.bytes, expected);
}

// Whatever bytes a frame holds, the document is UTF-8: each ill-formed sequence becomes U+FFFD, in
// text values, in other texts and in column names; well-formed text is unchanged.
TEST(VtWriter, IllFormedUtf8NeverReachesTheDocument) {
  // "\xD0" then "\xB6": together the bytes of "ж", each value alone ill-formed.
  const ColumnPtr bad = make_string_column({"ok ё", "a\xFF\xFE" "b", "\xD0", "\xB6"});
  // Letters of two, three and four bytes, plus quotes, which have to pass through the repair
  // unchanged apart from the doubling.
  const ColumnPtr good = make_string_column({"ж", "✓", "\"q\"", "😀"});
  // The bad byte sits inside a list item, so it reaches the document by way of the text made from
  // a list, not straight from a string column.
  auto items = make_list_column({0, 1, 1, 1, 1}, make_string_column({"l\xC0"}));
  ASSERT_TRUE(items.ok());
  WriteRun r = run_vt(frame_of({"bad\xFF", "good", "list"}, {bad, good, *items}));
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_EQ(test::python_reads_strictly(r.bytes, /*as_json=*/false), 0);
  // Two bad bytes in a row give two replacement characters. The lone \xD0 is replaced within its
  // own value and never joined with the \xB6 of the next row. In the list piece, the doubled
  // quotes come from the quotes around the item.
  for (const char* piece : {"{0,\"bad\uFFFD\",", R"({"S","ok ё"})", "{\"S\",\"a\uFFFD\uFFFDb\"}", "{\"S\",\"\uFFFD\"},",
                            R"({"S","ж"})", R"({"S","""q"""})", R"({"S","😀"})", "{\"S\",\"[\"\"l\uFFFD\"\"]\"}"}) {
    EXPECT_NE(r.bytes.find(piece), std::string::npos) << piece << "\n" << r.bytes;
  }
}

TEST(VtWriter, LargeFramesCheckTheirTextColumnsOnSeveralThreads) {
  // Enough rows for the text columns to be checked in parallel; one ill-formed byte in one of them.
  std::vector<std::optional<std::string>> a, b, c;
  // The bad byte is in the very last row of the middle column, so a check that skips the end of a
  // column, or looks only at the first one, would miss it.
  for (int i = 0; i < 12000; ++i) {
    a.push_back("строка " + std::to_string(i));
    b.push_back(i == 11999 ? std::string("x\xFF") : "b" + std::to_string(i));
    c.push_back("ё");
  }
  WriteRun r = run_vt(frame_of({"a", "b", "c"}, {make_string_column(a), make_string_column(b), make_string_column(c)}));
  ASSERT_TRUE(r.status.ok()) << r.status.error().message();
  EXPECT_NE(r.bytes.find("{\"S\",\"x\uFFFD\"}"), std::string::npos);
  // The same row of the neighbouring column must be untouched: repairing one column may not alter
  // another.
  EXPECT_NE(r.bytes.find(R"({"S","строка 11999"})"), std::string::npos);
  // The byte 0xFF never occurs in valid UTF-8, so a search of the whole document is enough to show
  // that it is gone.
  EXPECT_EQ(r.bytes.find('\xFF'), std::string::npos);
}

TEST(VtWriter, FrameWithoutRowsGivesTheEmptyDocumentInOneWrite) {
  DataFrame f = frame_of({"a", "b", "c"}, {make_string_column({}), make_int64_column({}), make_bool_column({})});
  WriteRun r = run_vt(f);
  ASSERT_TRUE(r.status.ok());
  // The three columns and their names are dropped: the document names a single column "Empty"
  // whatever the frame holds. Only the log line still tells of 3 columns.
  EXPECT_EQ(r.bytes,
            R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{1,{0,"Empty",{"Pattern",{"S",1024,1}},"",0}}, )"
            R"({2,1,0,0,}, {0,0}}} )");
  EXPECT_EQ(r.writes, 1u);
  // The full list is compared, so an empty table must log neither row timings nor a completion
  // line. It leaves no stats either, but its stage is recorded.
  EXPECT_EQ(log_texts(r.report),
            (std::vector<std::string>{"Using standard 1C VT writer", "Starting OPTIMIZED 1C VT write: 0 rows × 3 cols",
                                      "Chunk size: 2 MB (2097152 bytes)", "Writing empty 1C VT table"}));
  EXPECT_TRUE(r.report.stats.empty());
  ASSERT_EQ(r.report.stages.size(), 1u);
  EXPECT_EQ(r.report.stages[0].name, "Write:1C VT generation");

  // No columns at all: the same document.
  EXPECT_EQ(run_vt(DataFrame()).bytes, r.bytes);
}

TEST(VtWriter, ChunkSizeSetting) {
  struct Case {
    const char* config;
    uint64_t mb;
  };
  // Whole numbers are held to the range 1 to 8, so 0 becomes 1 and 20 becomes 8. Anything else,
  // such as a fraction, a text, null or a negative number, falls back to the default 2; note that
  // -3 gives 2 and not the lower limit 1.
  const Case cases[] = {
      {R"({})", 2},
      {R"({"write":{"chunk_size_mb":0}})", 1},
      {R"({"write":{"chunk_size_mb":1}})", 1},
      {R"({"write":{"chunk_size_mb":5}})", 5},
      {R"({"write":{"chunk_size_mb":8}})", 8},
      {R"({"write":{"chunk_size_mb":20}})", 8},
      {R"({"write":{"chunk_size_mb":2.5}})", 2},
      {R"({"write":{"chunk_size_mb":"4"}})", 2},
      {R"({"write":{"chunk_size_mb":-3}})", 2},
      {R"({"write":{"chunk_size_mb":null}})", 2},
  };
  for (const Case& c : cases) {
    Json config = Json::parse(c.config);
    EXPECT_EQ(vt_chunk_size_mb(parse_job_options(&config).write), c.mb) << c.config;
  }
  EXPECT_EQ(vt_chunk_size_mb(WriteOptions{}), 2u);

  // Shows that the limited value reaches the write itself: 8 * 1048576 = 8388608 bytes.
  Json twenty = Json::parse(R"({"write":{"chunk_size_mb":20}})");
  WriteRun r = run_vt(frame_of({"a"}, {make_int64_column({1})}), &twenty);
  EXPECT_TRUE(has_log(r.report, LogLevel::Debug, "Chunk size: 8 MB (8388608 bytes)"));
}

// Only the JSON value true switches the first log line; the text "true" counts as not set. The
// bytes stay the same with the flag on.
TEST(VtWriter, OptimizedFlagChangesOnlyTheFirstLine) {
  DataFrame f = frame_of({"a"}, {make_string_column({"x", "y"})});
  Json on = Json::parse(R"({"write":{"use_optimized_1c":true}})");
  Json text = Json::parse(R"({"write":{"use_optimized_1c":"true"}})");
  WriteRun plain = run_vt(f);
  WriteRun optimized = run_vt(f, &on);
  WriteRun texty = run_vt(f, &text);
  EXPECT_EQ(optimized.bytes, plain.bytes);
  // Stops the test before logs[0] is read from an empty list.
  ASSERT_FALSE(optimized.report.logs.empty());
  EXPECT_EQ(optimized.report.logs[0].msg, "Using CHUNCKED 1C VT writer (experimental)");
  EXPECT_EQ(plain.report.logs[0].msg, "Using standard 1C VT writer");
  EXPECT_EQ(texty.report.logs[0].msg, "Using standard 1C VT writer");
}

// The lines with timings are matched by their beginnings. Two rows don't fill a chunk, so no
// "Written" line may appear, and both stats must be there after a successful write.
TEST(VtWriter, SuccessLogsRatesAndStats) {
  DataFrame f = frame_of({"a"}, {make_int64_column({1, 2})});
  WriteRun r = run_vt(f);
  ASSERT_TRUE(r.status.ok());
  EXPECT_TRUE(has_log(r.report, LogLevel::Info, "Starting OPTIMIZED 1C VT write: 2 rows × 1 cols"));
  EXPECT_TRUE(has_log(r.report, LogLevel::Info, "[PERF] Row writing: 2 rows in "));
  EXPECT_TRUE(has_log(r.report, LogLevel::Info, "✅ OPTIMIZED 1C VT write complete: 2 rows in "));
  EXPECT_FALSE(has_log(r.report, LogLevel::Debug, "Written "));
  ASSERT_EQ(r.report.stats.count("optimized_1c_write_time_ms"), 1u);
  ASSERT_EQ(r.report.stats.count("optimized_1c_write_rows_sec"), 1u);
  EXPECT_GT(r.report.stats.at("optimized_1c_write_time_ms"), 0.0);
  ASSERT_EQ(r.report.stages.size(), 1u);
}

// One text column whose records are exactly `record` bytes each, the separating comma included.
DataFrame fixed_size_rows(size_t rows, size_t record) {
  StringColumnBuilder b;
  for (size_t k = 0; k < rows; ++k) {
    // The filler shrinks as the row number grows, which keeps the records equal: for 1049 bytes,
    // row 0 gets 1030 letters and row 1000 gets 1027. The record size must be at least 18 plus the
    // digits, or the unsigned subtraction wraps around.
    const size_t digits = std::to_string(k).size();
    // ",{2," k ",1," {"S"," text "} ",0}" is 18 + digits + text bytes.
    b.append(std::string(record - 18 - digits, 'x'));
  }
  return frame_of({"t"}, {b.finish()});
}

TEST(VtWriter, ChunksAreHandedOnWhenFullAndProgressIsLoggedOnlyAtThousands) {
  const Json one = Json::parse(R"({"write":{"chunk_size_mb":1}})");
  const Json eight = Json::parse(R"({"write":{"chunk_size_mb":8}})");
  const WriteOptions one_options = parse_job_options(&one).write;
  const size_t MiB = 1 << 20;

  // 1049-byte records fill 1 MiB exactly at every 1000th row.
  DataFrame even = fixed_size_rows(3500, 1049);
  ReportHandle report("s");
  RecordingSink sink;
  ASSERT_TRUE(Vt1cWriter().write(even, sink, WriteContext{report, &one_options}).ok());
  std::vector<size_t> sizes;
  for (const auto& w : sink.writes) sizes.push_back(w.size());
  // Asserted first, because the checks below use fixed positions: three writes come before the
  // rows, so the first chunk is at index 3.
  ASSERT_EQ(sizes.size(), 10u);  // head, display, data head, 3 full chunks, the rest, 3 closing pieces
  // After 999 rows the buffer holds 1047950 bytes, below 1048576, and row 1000 takes it over the
  // limit. This chunk is one byte shorter than the next ones because the first record has no comma
  // in front.
  EXPECT_EQ(sizes[3], 1000 * 1049 - 1);
  EXPECT_EQ(sizes[4], 1000u * 1049);
  EXPECT_EQ(sizes[5], 1000u * 1049);
  EXPECT_EQ(sizes[6], 500u * 1049);
  // A chunk is handed on after the record that fills it, so it may exceed the limit, but by less
  // than one record.
  for (size_t i = 3; i < 6; ++i) EXPECT_LT(sizes[i], MiB + 1049);
  std::vector<std::string> progress;
  for (const auto& e : report.snapshot().logs) {
    if (e.msg.rfind("Written ", 0) == 0) progress.push_back(e.msg);
  }
  // A line is logged when a chunk is handed on and the row count at that moment is a multiple of
  // 1000. The last 500 rows leave as the remainder and add no line.
  EXPECT_EQ(progress, (std::vector<std::string>{"Written 1000 rows...", "Written 2000 rows...", "Written 3000 rows..."}));

  // The bytes do not depend on the chunk size.
  WriteRun big = run_vt(even, &eight);
  // All rows together take about 3.7 million bytes and fit into one chunk of 8 MiB, so three
  // splits are compared with none.
  EXPECT_EQ(big.bytes, sink.data);

  // 1100-byte records: chunks at rows 954, 1908, 2862 - none a multiple of 1000, so no progress line.
  WriteRun uneven = run_vt(fixed_size_rows(3000, 1100), &one);
  ASSERT_TRUE(uneven.status.ok());
  // 953 records of 1100 bytes stay just under 1 MiB and the 954th goes over. Three full chunks and
  // a remainder of 138 rows, with three pieces before and three after, make ten writes.
  EXPECT_EQ(uneven.writes, 10u);
  EXPECT_FALSE(has_log(uneven.report, LogLevel::Debug, "Written "));
}

TEST(VtWriter, SinkFailureEndsTheWriteWithItsText) {
  DataFrame f = frame_of({"a"}, {make_int64_column({1, 2, 3})});
  // A document this small takes seven writes, so the failures hit the head, the rows and the last
  // closing piece.
  for (size_t fail_at : {1u, 4u, 7u}) {
    ReportHandle report("s");
    RecordingSink sink(fail_at, "Broken pipe (os error 32)");
    Status st = Vt1cWriter().write(f, sink, WriteContext{report, nullptr});
    ASSERT_FALSE(st.ok()) << fail_at;
    EXPECT_EQ(st.error().message(), "Broken pipe (os error 32)");
    // The refused write is counted too, so the number equals fail_at only if the writer stops at
    // once and doesn't try to close the document.
    EXPECT_EQ(sink.writes.size(), fail_at) << "nothing is attempted after the failure";
    SheetReport snap = report.snapshot();
    ASSERT_EQ(snap.stages.size(), 1u) << "the stage is recorded on failure too";
    // Stats belong to a completed write; a failed one leaves the stage as its only measure.
    EXPECT_TRUE(snap.stats.empty());
  }
  // The first write is the head, whole.
  RecordingSink sink(1, "Broken pipe (os error 32)");
  ReportHandle report("s");
  ASSERT_FALSE(Vt1cWriter().write(f, sink, WriteContext{report, nullptr}).ok());
  // The head goes out in one piece with the whole column list, up to the "}, " before the display
  // block.
  EXPECT_EQ(sink.writes[0], std::string(kHead) + R"(1,{0,"a",{"Pattern",{"N"}},"",0}}, )");
}

// The output is read right after the write returns, with no flush by the test, and must equal what
// the recording sink collects for the same frame.
TEST(VtWriter, WritesThroughAnOutputStream) {
  DataFrame f = frame_of({"a"}, {make_string_column({"x"})});
  std::string out;
  MemoryOutputStream stream(out);
  ReportHandle report("s");
  ASSERT_TRUE(Vt1cWriter().write(f, stream, WriteContext{report, nullptr}).ok());
  EXPECT_EQ(out, run_vt(f).bytes);
}

}  // namespace
}  // namespace gw
