// The Parquet reader on hand-built files: legacy list forms, INT96 and legacy LZ4 framing (which no
// peer writes), and bad input of every kind (truncation, damaged bytes, lying lengths and counts,
// unknown encodings and codecs, dictionary indices out of range, pages that inflate past their
// header or the budget): each ends in a clean error or a read, never a crash.
#include <gtest/gtest.h>

#include <lz4.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "parquet/codecs.h"
#include "parquet/encodings.h"
#include "parquet/metadata.h"
#include "engines/parquet/parquet_reader.h"
#include "frame/builder.h"
#include "support/column_texts.h"
#include "support/parquet_file.h"
#include "util/run_context.h"

namespace gw::parquet {
namespace {

using test::build_file;
using test::build_groups;
using test::group;
using test::GroupSpec;
using test::leaf;
using test::levels;
using test::PageSpec;
using test::u32;

std::string int32s(std::initializer_list<int32_t> v) {
  std::string s;
  for (int32_t x : v) s.append(reinterpret_cast<const char*>(&x), 4);
  return s;
}

// A required INT32 column "a" holding 1, 2, 3.
std::string plain_file(Codec codec = Codec::Uncompressed) {
  return build_file({group("schema", 1), leaf("a", PhysicalType::Int32, Repetition::Required)},
                    {{PageType::DataPage, int32s({1, 2, 3}), -1, 3}}, 3, 3, codec);
}

std::string read_error(const std::string& bytes, const ParquetReadOptions& o = {}) {
  auto r = read_parquet(bytes, o);
  return r.ok() ? "<read>" : r.error().message();
}

TEST(ParquetReader, LegacyListFormsAndBareRepeatedFields) {
  // optional group a (LIST) { repeated int32 array; }: rows [1, 2], [], null.
  SchemaElement list = group("a", 1, Repetition::Optional);
  list.converted = ConvertedType::List;
  const std::string two_level =
      build_file({group("schema", 1), list, leaf("array", PhysicalType::Int32, Repetition::Repeated)},
                 {{PageType::DataPage, levels({0, 1, 0, 0}, 1) + levels({2, 2, 1, 0}, 2) + int32s({1, 2}), -1, 4}}, 4, 3,
                 Codec::Uncompressed, PhysicalType::Int32, {"a", "array"});
  auto f = read_parquet(two_level);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(test::texts(*f->column(0)), (std::vector<std::string>{"[1,2]", "[]", "<null>"}));

  // repeated int32 b at the top: rows [5, 6], [].
  const std::string bare = build_file({group("schema", 1), leaf("b", PhysicalType::Int32, Repetition::Repeated)},
                                      {{PageType::DataPage, levels({0, 1, 0}, 1) + levels({1, 1, 0}, 1) + int32s({5, 6}), -1, 3}},
                                      3, 2, Codec::Uncompressed, PhysicalType::Int32, {"b"});
  auto g = read_parquet(bare);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(test::texts(*g->column(0)), (std::vector<std::string>{"[5,6]", "[]"}));
}

TEST(ParquetReader, Int96TimestampsAndLegacyLz4) {
  // INT96: nanoseconds of the day, then the Julian day. 2440588 is 1970-01-01.
  std::string body;
  auto int96 = [&](int64_t nanos, int32_t julian) {
    body.append(reinterpret_cast<const char*>(&nanos), 8);
    body.append(reinterpret_cast<const char*>(&julian), 4);
  };
  int96(3723000001000, 2440588);  // 01:02:03.000001
  int96(0, 2451545);              // 2000-01-01
  const std::string file = build_file({group("schema", 1), leaf("a", PhysicalType::Int96, Repetition::Required)},
                                      {{PageType::DataPage, body, -1, 2}}, 2, 2, Codec::Uncompressed, PhysicalType::Int96);
  auto f = read_parquet(file);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->column(0)->dtype(), DType::Datetime);
  EXPECT_EQ(f->column(0)->int_at(0), 3723000001);
  EXPECT_EQ(f->column(0)->int_at(1), 10957LL * 86400000000LL);

  // Codec LZ4 as older writers framed it: Hadoop blocks, the LZ4 frame format, or a bare block.
  const std::string raw = int32s({1, 2, 3});
  std::string block(LZ4_compressBound(12), '\0');
  block.resize(static_cast<size_t>(LZ4_compress_default(raw.data(), block.data(), 12, static_cast<int>(block.size()))));
  auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string frame(LZ4F_compressFrameBound(12, nullptr), '\0');
  frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), raw.data(), 12, nullptr));
  for (const std::string& packed : {be(12) + be(static_cast<uint32_t>(block.size())) + block, frame, block}) {
    const std::string lz4 = build_file({group("schema", 1), leaf("a", PhysicalType::Int32, Repetition::Required)},
                                       {{PageType::DataPage, packed, 12, 3}}, 3, 3, Codec::Lz4);
    auto r = read_parquet(lz4);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(test::texts(*r->column(0)), (std::vector<std::string>{"1", "2", "3"}));
  }
}

TEST(ParquetReader, ByteArrayDecimalsKeepEveryDigit) {
  // BYTE_ARRAY decimal(25, 2): big-endian two's complement of any length (the last one, 2^71 - 1 behind
  // leading zero bytes, is wider than 64 bits).
  SchemaElement e = leaf("a", PhysicalType::ByteArray, Repetition::Optional);
  e.converted = ConvertedType::Decimal;
  e.precision = 25;
  e.scale = 2;
  auto value = [](std::string be) { return u32(static_cast<uint32_t>(be.size())) + be; };
  const std::string body = levels({1, 1, 0, 1}, 1) + value("\x30\x39") + value("\xFF") +
                           value(std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 26));
  const std::string file = build_file({group("schema", 1), e}, {{PageType::DataPage, body, -1, 4}}, 4, 4,
                                      Codec::Uncompressed, PhysicalType::ByteArray);
  auto f = read_parquet(file);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->column(0)->dtype(), DType::String);
  EXPECT_EQ(test::texts(*f->column(0)), (std::vector<std::string>{"123.45", "-0.01", "<null>", "23611832414348226068.47"}));
}

TEST(ParquetReader, BadInputEndsInCleanErrors) {
  const auto schema = std::vector<SchemaElement>{group("schema", 1), leaf("a", PhysicalType::Int32, Repetition::Required)};
  std::string bomb(64 << 20, '\0');
  std::string packed(ZSTD_compressBound(bomb.size()), '\0');
  packed.resize(ZSTD_compress(packed.data(), packed.size(), bomb.data(), bomb.size(), 1));
  bomb.clear();
  std::string huge_footer = plain_file();
  huge_footer.replace(huge_footer.size() - 8, 4, u32(0x7fffffff));
  std::string bad_magic = plain_file();
  bad_magic[bad_magic.size() - 1] = 'X';
  ParquetReadOptions small;
  small.limits.max_decoded_bytes = 16 << 20;
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // a part of the message
    ParquetReadOptions options = {};
  };
  const std::vector<Case> cases = {
      {"empty", "", "too short"},
      {"not parquet", "PK\3\4 this is a zip file, not parquet", "magic"},
      {"truncated tail", bad_magic, "truncated"},
      {"footer longer than the file", huge_footer, "footer length exceeds the file"},
      {"dictionary index out of range",
       build_file(schema, {{PageType::DictionaryPage, int32s({10, 20}), -1, 2},
                           {PageType::DataPage, std::string(1, '\3') + [] {
                              std::string s;
                              const uint32_t idx[] = {0, 1, 5};
                              encode_rle_hybrid(idx, 3, 3, s);
                              return s;
                            }(), -1, 3, Encoding::RleDictionary}},
                  3, 3),
       "dictionary index 5 out of range (the dictionary holds 2 values)"},
      {"dictionary page missing", build_file(schema, {{PageType::DataPage, "\1\2", -1, 3, Encoding::RleDictionary}}, 3, 3),
       "without a dictionary page"},
      {"unknown encoding", build_file(schema, {{PageType::DataPage, int32s({1}), -1, 1, static_cast<Encoding>(42)}}, 1, 1),
       "unsupported encoding 42"},
      {"encoding for another type",
       build_file(schema, {{PageType::DataPage, int32s({1}), -1, 1, Encoding::DeltaLengthByteArray}}, 1, 1),
       "unsupported encoding DELTA_LENGTH_BYTE_ARRAY"},
      {"unknown codec", build_file(schema, {{PageType::DataPage, int32s({1}), -1, 1}}, 1, 1, static_cast<Codec>(99)),
       "unsupported compression codec"},
      {"LZO", build_file(schema, {{PageType::DataPage, int32s({1}), 4, 1}}, 1, 1, Codec::Lzo), "unsupported compression codec LZO"},
      {"chunk declares more values than its pages", build_file(schema, {{PageType::DataPage, int32s({1, 2}), -1, 2}}, 5, 5),
       "column chunk ends after 2 of its 5 values"},
      {"page declares more values than its chunk", build_file(schema, {{PageType::DataPage, int32s({1, 2}), -1, 9}}, 2, 2),
       "pages hold more values than their column chunk"},
      {"page holds fewer values than it declares", build_file(schema, {{PageType::DataPage, int32s({1, 2}), -1, 3}}, 3, 3),
       "PLAIN data end before all values"},
      {"rows declared but not present", build_file(schema, {{PageType::DataPage, int32s({1, 2}), -1, 2}}, 2, 1000000000),
       "holds 2 rows where the row groups declare 1000000000"},
      {"page inflates past its header", build_file(schema, {{PageType::DataPage, packed, 1024, 1}}, 1, 1, Codec::Zstd),
       "ZSTD page"},
      {"page declares more than the page limit",
       build_file(schema, {{PageType::DataPage, packed, 0x7fffffff, 1}}, 1, 1, Codec::Zstd), "more than the limit of 512 MiB"},
      {"pages inflate past the budget",
       build_file(schema, {{PageType::DataPage, packed, 64 << 20, 1}}, 1, 1, Codec::Zstd), "more than the limit of 16 MiB", small},
      {"levels of a billion values past the budget",
       build_file({group("schema", 1), leaf("a", PhysicalType::Int32, Repetition::Optional)},
                  {{PageType::DataPage, levels(std::vector<uint16_t>(8, 0), 1), -1, 1000000000}}, 1000000000, 1000000000),
       "more than the limit of 16 MiB", small},
  };
  for (const Case& c : cases) {
    const std::string got = read_error(c.bytes, c.options);
    EXPECT_NE(got.find(c.error), std::string::npos) << c.name << ": " << got;
  }
}

// optional group a (LIST) { repeated group list { } } and no row groups: once an empty vector indexed
// while the schema was built. The file is kept as the parquet fuzz target's seed.
TEST(ParquetReader, ListOfAnEmptyGroupIsRefused) {
  SchemaElement list = group("a", 1, Repetition::Optional);
  list.converted = ConvertedType::List;
  FileMetaData meta;
  meta.schema = {group("schema", 1), list, group("list", 0, Repetition::Repeated)};
  std::string footer;
  serialize_file_metadata(meta, footer);
  const std::string built = "PAR1" + footer + u32(static_cast<uint32_t>(footer.size())) + "PAR1";
  std::ifstream in("fuzz/corpus/parquet_reader_fuzz/crash-list-of-empty-group.parquet", std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(kept.size(), 53u);
  for (const std::string& bytes : {built, kept}) {
    EXPECT_EQ(read_error(bytes), "schema group 'a.list' has no fields");
  }
}

// One long text stored once in the dictionary and referenced by every row: the column keeps the
// dictionary and one index per row, so the run pays for the text once. A chunk that goes on with a
// PLAIN page is decoded to copies, which count against the budget and stop the read.
TEST(ParquetReader, DictionaryTextIsKeptOnceAndChargedOnce) {
  const std::string text(1 << 20, 'x');
  std::string indices(1, '\1');
  const std::vector<uint32_t> zeros(600, 0);
  encode_rle_hybrid(zeros.data(), zeros.size(), 1, indices);
  const std::vector<SchemaElement> schema = {group("schema", 1), leaf("a", PhysicalType::ByteArray, Repetition::Required)};
  const PageSpec dict{PageType::DictionaryPage, u32(static_cast<uint32_t>(text.size())) + text, -1, 1};
  const PageSpec coded{PageType::DataPage, indices, -1, 600, Encoding::RleDictionary};
  RunLimits limits;
  limits.work_bytes = 64 << 20;
  {
    auto ctx = std::make_shared<RunContext>(limits);
    RunScope run(ctx);
    auto f = read_parquet(build_file(schema, {dict, coded}, 600, 600, Codec::Uncompressed, PhysicalType::ByteArray));
    ASSERT_TRUE(f.ok()) << f.error().message();
    const ColumnPtr& c = f->column(0);
    ASSERT_EQ(c->size(), 600u);
    EXPECT_TRUE(c->is_dictionary());
    EXPECT_EQ(c->string_at(0), text);
    EXPECT_EQ(c->string_at(599), text);
    EXPECT_LT(ctx->work_used(), uint64_t{3} << 20);
  }
  {
    RunScope run(std::make_shared<RunContext>(limits));
    const PageSpec plain{PageType::DataPage, u32(1) + "y", -1, 1};
    const std::string mixed = build_file(schema, {dict, coded, plain}, 601, 601, Codec::Uncompressed, PhysicalType::ByteArray);
    EXPECT_NE(read_error(mixed).find("work budget of 64 MiB"), std::string::npos) << read_error(mixed);
  }
  // Nulls around coded values; the text of every row as a plain column would give it.
  std::string body = levels({1, 0, 1, 1, 0}, 1) + std::string(1, '\1');
  const std::vector<uint32_t> picks = {1, 0, 1};
  encode_rle_hybrid(picks.data(), picks.size(), 1, body);
  auto f = read_parquet(build_file({group("schema", 1), leaf("a", PhysicalType::ByteArray, Repetition::Optional)},
                                   {{PageType::DictionaryPage, u32(1) + "a" + u32(2) + "bb", -1, 2},
                                    {PageType::DataPage, body, -1, 5, Encoding::RleDictionary}},
                                   5, 5, Codec::Uncompressed, PhysicalType::ByteArray));
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_TRUE(f->column(0)->is_dictionary());
  EXPECT_EQ(test::texts(*f->column(0)), (std::vector<std::string>{"bb", "<null>", "a", "bb", "<null>"}));
}

// A v1 data page of an optional text column: its definition levels, then the present values PLAIN.
PageSpec text_page(const std::vector<std::optional<std::string>>& rows) {
  std::vector<uint16_t> def;
  std::string values;
  for (const auto& r : rows) {
    def.push_back(r ? 1 : 0);
    if (r) values += u32(static_cast<uint32_t>(r->size())) + *r;
  }
  return {PageType::DataPage, levels(def, 1) + values, -1, static_cast<int32_t>(rows.size())};
}

// A dictionary page of `entries` and a data page picking them by index (-1: null).
std::vector<PageSpec> coded_pages(const std::vector<std::string>& entries, const std::vector<int>& picks) {
  std::string dict;
  for (const std::string& e : entries) dict += u32(static_cast<uint32_t>(e.size())) + e;
  std::vector<uint16_t> def;
  std::vector<uint32_t> indices;
  for (int p : picks) {
    def.push_back(p >= 0 ? 1 : 0);
    if (p >= 0) indices.push_back(static_cast<uint32_t>(p));
  }
  std::string body = levels(def, 1) + std::string(1, '\x06');
  encode_rle_hybrid(indices.data(), indices.size(), 6, body);
  return {{PageType::DictionaryPage, dict, -1, static_cast<int32_t>(entries.size())},
          {PageType::DataPage, body, -1, static_cast<int32_t>(picks.size()), Encoding::RleDictionary}};
}

GroupSpec text_group(const std::vector<std::optional<std::string>>& rows, int64_t declared = -1) {
  const auto n = static_cast<int64_t>(rows.size());
  return {{text_page(rows)}, n, n, declared};
}

// A text column split over row groups is built from every chunk in its place: nulls at the chunk edges,
// a row group without rows, a chunk whose values came from its dictionary beside plain ones, a chunk
// whose dictionary values outgrow the size it declares, ill-formed UTF-8 in one chunk, and declared
// sizes that are far too large or too small all read the same rows, in parallel and serially.
TEST(ParquetReader, TextSplitOverRowGroupsReadsEveryRowInPlace) {
  const std::vector<SchemaElement> schema = {group("schema", 1), leaf("a", PhysicalType::ByteArray, Repetition::Optional)};
  using Rows = std::vector<std::optional<std::string>>;
  const Rows r0 = {std::nullopt, "ab", "cd"}, r2 = {"é", "", std::nullopt}, r3 = {"жжж", std::nullopt, "last"};
  const std::vector<std::string> want_plain = {"<null>", "ab", "cd", "é", "", "<null>", "жжж", "<null>", "last"};
  auto plain_groups = [&](int64_t declared) {
    return std::vector<GroupSpec>{text_group(r0, declared), GroupSpec{{}, 0, 0, declared}, text_group(r2, declared),
                                  text_group(r3, declared)};
  };
  // A dictionary chunk, and one that turns plain after 8 copies of a long entry (far past its size).
  const std::string longer(40, 'L');
  GroupSpec outgrown{coded_pages({longer}, {0, 0, 0, 0, 0, 0, 0, 0}), 9, 9};
  outgrown.pages.push_back(text_page({"p"}));
  const std::vector<GroupSpec> mixed = {text_group({std::nullopt, "ab"}),
                                        GroupSpec{coded_pages({"xyz", "q"}, {0, 0, -1, 1}), 4, 4}, outgrown,
                                        text_group({"end", std::nullopt})};
  std::vector<std::string> want_mixed = {"<null>", "ab", "xyz", "xyz", "<null>", "q"};
  for (int i = 0; i < 8; ++i) want_mixed.push_back(longer);
  want_mixed.insert(want_mixed.end(), {"p", "end", "<null>"});

  struct Case {
    const char* name;
    std::vector<GroupSpec> groups;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"true sizes", plain_groups(-1), want_plain},
      {"sizes far past the file", plain_groups(int64_t{1} << 40), want_plain},
      {"sizes too small for any chunk", plain_groups(1), want_plain},
      {"dictionary and outgrown chunks", mixed, want_mixed},
      {"ill-formed UTF-8 in one chunk",
       {text_group({"ok"}), text_group({std::string("\xff") + "z", std::nullopt}), text_group({"fine"})},
       {"ok", "\\xFFz", "<null>", "fine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = build_groups(schema, c.groups, Codec::Uncompressed, PhysicalType::ByteArray);
    for (bool parallel : {true, false}) {
      ParquetReadOptions o;
      o.parallel = parallel;
      auto f = read_parquet(file, o);
      ASSERT_TRUE(f.ok()) << f.error().message();
      ASSERT_EQ(f->num_rows(), c.want.size());
      EXPECT_FALSE(f->column(0)->is_dictionary());
      EXPECT_EQ(test::texts(*f->column(0)), c.want) << (parallel ? "parallel" : "serial");
    }
  }
}

TEST(ParquetReader, CodecsRefuseSizesThatDoNotMatch) {
  const std::string raw(1000, 'x');
  for (Codec c : {Codec::Snappy, Codec::Gzip, Codec::Zstd, Codec::Lz4Raw, Codec::Uncompressed}) {
    std::string packed;
    ASSERT_TRUE(compress(c, raw, packed).ok());
    std::string out(1000, '\0');
    EXPECT_TRUE(decompress(c, packed, reinterpret_cast<uint8_t*>(out.data()), 1000).ok()) << codec_name(c);
    EXPECT_EQ(out, raw);
    std::string small(999, '\0');
    EXPECT_FALSE(decompress(c, packed, reinterpret_cast<uint8_t*>(small.data()), 999).ok()) << codec_name(c);
    std::string big(1001, '\0');
    EXPECT_FALSE(decompress(c, packed, reinterpret_cast<uint8_t*>(big.data()), 1001).ok()) << codec_name(c);
    if (packed.size() > 2) {
      EXPECT_FALSE(decompress(c, packed.substr(0, packed.size() / 2), reinterpret_cast<uint8_t*>(out.data()), 1000).ok())
          << codec_name(c);
    }
  }
}

}  // namespace
}  // namespace gw::parquet
