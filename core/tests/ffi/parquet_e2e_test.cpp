// Parquet output end to end through the C interface: `write.format` parquet gives sheet_N.parquet,
// compressed as `parquet_compression` says, which our reader and DuckDB read back with the sheet's
// values. Needs node and tests/peers (npm ci) for DuckDB.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "parquet/metadata.h"
#include "engines/parquet/parquet_reader.h"
#include "formats/writers/parquet_writer.h"
#include "frame/builder.h"
#include "support/conversion_fixture.h"
#include "support/parquet_peer.h"

namespace gw {
namespace {

using Json = nlohmann::ordered_json;

class ParquetE2E : public test::ConversionTest {};

TEST_F(ParquetE2E, CsvToParquet) {
  const std::string input = write_input("in.csv", "name,qty,price\napple,3,1.5\npear,,2.25\nплюм,7,0.75\n");
  const Json r = run(R"({"write":{"format":"parquet","options":{"parquet_compression":"zstd"}}})", input, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  EXPECT_EQ(out_files(), (std::set<std::string>{"sheet_0.parquet"}));
  const std::string bytes = read("sheet_0.parquet");
  auto frame = parquet::read_parquet(bytes);
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  EXPECT_EQ(frame->num_rows(), 3u);
  const test::PeerJson ours = test::canonical_rows(*frame);

  uint32_t len;
  std::memcpy(&len, bytes.data() + bytes.size() - 8, 4);
  auto meta = parquet::parse_file_metadata(std::string_view(bytes).substr(bytes.size() - 8 - len, len));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->row_groups.at(0).columns.at(0).meta->codec, parquet::Codec::Zstd);

  const std::string path = (std::filesystem::path(out_) / "sheet_0.parquet").string();
  auto duck = test::run_parquet_peer("duckdb '" + path + "'");
  ASSERT_EQ(duck.exit_code, 0) << "the npm peer failed; run `npm ci` in tests/peers";
  const auto j = test::PeerJson::parse(duck.out).at(path);
  EXPECT_EQ(j.at("columns").get<std::vector<std::string>>(), frame->names());
  EXPECT_EQ(test::compare_rows(frame->names(), ours, j.at("rows")), "");
  EXPECT_NE(duck.out.find("плюм"), std::string::npos);
}

TEST_F(ParquetE2E, ParquetInputToJsonKeepsTypesAndNesting) {
  auto frame = DataFrame::make(
      {"id", "day", "tags", "client"},
      {make_int64_column({1, 2}), make_date_column({19723, std::nullopt}),
       *make_list_column({0, 2, 2}, make_string_column({"a", "б"})),
       *make_struct_column({"name"}, {make_string_column({"ООО Ромашка", std::nullopt})}, 2)});
  ASSERT_TRUE(frame.ok());
  StringSink sink;
  ASSERT_TRUE(write_parquet(*frame, sink, {}).ok());
  const std::string input = write_input("orders.parquet", sink.data());
  const Json r = run(R"({"write":{"format":"json"}})", input, out_);
  ASSERT_EQ(r["status"], "success") << r.dump(2);
  ASSERT_EQ(out_files(), (std::set<std::string>{"sheet_0.json"}));
  const Json doc = Json::parse(read("sheet_0.json"));
  ASSERT_EQ(doc.size(), 2u) << doc.dump();
  EXPECT_EQ(doc[0]["id"], 1);
  EXPECT_EQ(doc[0]["day"], "2024-01-01");
  EXPECT_EQ(doc[0]["tags"], Json::parse(R"(["a", "б"])"));
  EXPECT_EQ(doc[0]["client"]["name"], "ООО Ромашка");
  EXPECT_EQ(doc[1]["day"], nullptr);
  EXPECT_EQ(doc[1]["tags"], Json::array());

  // A damaged file is an error report and no output.
  const std::string broken = write_input("broken.parquet", sink.data().substr(0, sink.data().size() - 3));
  const std::string out2 = out_ + "2";
  const Json bad = run(R"({"write":{"format":"json"}})", broken, out2);
  EXPECT_NE(bad["status"], "success") << bad.dump(2);
  EXPECT_NE(bad.dump().find("Parquet read error"), std::string::npos) << bad.dump(2);
}

}  // namespace
}  // namespace gw
