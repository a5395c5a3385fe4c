// Text columns kept as dictionaries (a workbook's shared strings, a Parquet file's dictionary pages)
// must convert exactly as the same texts stored cell by cell: one table, once with shared strings and
// once with inline strings, goes through every writer, the transformer (SQL filter, rename, cut to a
// length) and the plugin steps (filter, assign, sort, aggregate), and the outputs are compared byte
// for byte. A Parquet file written from that table, whose text columns are dictionary-coded, gives the
// same outputs again.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/conversion_fixture.h"
#include "support/parquet_file.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

constexpr int kRows = 90;

std::string xml_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The table: item (repeated texts, an empty one, gaps), city (two texts), qty (numbers) and note,
// whose cells are inline strings every third row even in the shared version (a column mixing both).
std::string workbook(bool shared) {
  const std::vector<std::string> items = {"Болт", "Гайка", "", "Шайба \"М8\"", "=cmd", "a;b\nc", "Винт длинный"};
  const std::vector<std::string> cities = {"Москва", "Казань"};
  std::vector<std::string> table = {"item", "city", "qty", "note"};
  table.insert(table.end(), items.begin(), items.end());
  table.insert(table.end(), cities.begin(), cities.end());
  for (int r = 0; r < kRows; ++r) table.push_back("note " + std::to_string(r % 5));
  auto index = [&](const std::string& s) {
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i] == s) return i;
    }
    return size_t{0};
  };
  auto text_cell = [&](const std::string& ref, const std::string& s, bool as_shared) {
    if (as_shared) return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index(s)) + "</v></c>";
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">" + xml_escaped(s) + "</t></is></c>";
  };
  std::string rows = "<row r=\"1\">";
  const char* cols = "ABCD";
  for (int c = 0; c < 4; ++c) rows += text_cell(std::string(1, cols[c]) + "1", table[static_cast<size_t>(c)], shared);
  rows += "</row>";
  for (int r = 0; r < kRows; ++r) {
    const std::string n = std::to_string(r + 2);
    rows += "<row r=\"" + n + "\">";
    if (r % 11 != 4) rows += text_cell("A" + n, items[static_cast<size_t>(r) % items.size()], shared);
    rows += text_cell("B" + n, cities[static_cast<size_t>(r * 7 / 3) % 2], shared);
    rows += "<c r=\"C" + n + "\"><v>" + std::to_string(r % 13) + "</v></c>";
    rows += text_cell("D" + n, "note " + std::to_string(r % 5), shared && r % 3 != 0);
    rows += "</row>";
  }
  test::XlsxParts parts;
  if (shared) parts.shared_strings = test::shared_strings_xml(table);
  parts.sheets = {{"S", test::wrap_sheet(rows)}};
  return test::build_xlsx(parts);
}

const std::vector<std::string> kFormats = {"csv", "json", "json1c", "xml", "xml1c", "1c_VT", "parquet", "xlsx"};

const std::vector<std::string> kJobs = {
    "{}",
    R"J({"transform":{"filter":"city = 'Москва' OR qty > 9","map_column_name_by_name":{"item":"Товар"},"max_string_length":3}})J",
    R"J({"plugins":[{"name":"transform","steps":[{"filter":{"where":"qty > 2"}},)J"
    R"J({"transform":{"assign":[{"as":"label","expr":"concat(item, \"/\", city)"}]}},{"sort":{"by":["item","qty"],"desc":true}}]}]})J",
    R"J({"plugins":[{"name":"transform","steps":[{"aggregate":{"by":["city","item"],"agg":["count(*) as n"]}},)J"
    R"J({"sort":{"by":["city","item"]}}]}]})J",
};

class DictionaryColumnsE2E : public test::ConversionTest {
 protected:
  // The job with the output format set, run on `input`: the written file's bytes (an XLSX as its
  // parts but the one that carries a time stamp).
  std::string convert(const std::string& job, const std::string& format, const std::string& input) {
    Json config = Json::parse(job);
    config["write"]["format"] = format;
    std::filesystem::remove_all(out_);
    const Json r = run(config.dump(), input, out_);
    EXPECT_EQ(r["status"], "success") << format << " " << job << ": " << r.dump(2);
    const std::set<std::string> files = out_files();
    if (files.size() != 1) {
      ADD_FAILURE() << format << " " << job << ": " << files.size() << " files";
      return "";
    }
    const std::string name = *files.begin();
    if (format != "xlsx") return read(name);
    const std::string path = (std::filesystem::path(out_) / name).string();
    std::string parts;
    FILE* p = ::popen(("unzip -p '" + path + "' -x docProps/core.xml").c_str(), "r");
    if (p == nullptr) return "";
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) parts.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
    return parts;
  }
};

TEST_F(DictionaryColumnsE2E, SharedStringsAndDictionaryPagesConvertAsPlainTexts) {
  const std::string shared = write_input("shared.xlsx", workbook(true));
  const std::string inline_texts = write_input("inline.xlsx", workbook(false));
  // A Parquet copy of the table; its writer stores repeated texts in dictionary pages.
  const std::string pq = (dir_ / "table.parquet").string();
  const std::string pq_text = convert("{}", "parquet", inline_texts);
  std::ofstream(pq, std::ios::binary) << pq_text;
  size_t copies = 0;
  for (size_t at = pq_text.find("Москва"); at != std::string::npos; at = pq_text.find("Москва", at + 1)) ++copies;
  ASSERT_GT(copies, 0u);
  ASSERT_LT(copies, 10u);  // in a dictionary (and statistics), not once per row
  for (const std::string& job : kJobs) {
    for (const std::string& format : kFormats) {
      SCOPED_TRACE(format + " " + job);
      const std::string expected = convert(job, format, inline_texts);
      ASSERT_FALSE(expected.empty());
      EXPECT_TRUE(convert(job, format, shared) == expected);
      if (format != "parquet" && format != "xlsx") {
        // A Parquet input carries the column types: the numbers of qty stay what they were.
        EXPECT_TRUE(convert(job, format, pq) == expected);
      }
    }
  }
}


// Peak resident memory of this process in KiB since the last reset_peak().
long peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
long current_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A 10 MB text stored once (an XLSX shared string, a Parquet dictionary entry) and referenced by 600
// rows: the read keeps it once, so the run needs memory near the text's size, where copies per row
// needed 6 GB. The SQL filter keeps no row, so the output stays small and the run succeeds. The header
// row is given: finding it would search the first rows' texts, which the budget counts per row.
TEST_F(DictionaryColumnsE2E, OneLongTextReferencedByEveryRowIsReadOnce) {
  std::string xlsx, pq;
  {
    const std::string text(10'000'000, 'x');
    test::XlsxParts parts;
    parts.shared_strings = test::shared_strings_xml({"t", text});
    std::string rows = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>";
    for (int r = 2; r <= 601; ++r) {
      rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\" t=\"s\"><v>1</v></c></row>";
    }
    parts.sheets = {{"S", test::wrap_sheet(rows)}};
    xlsx = write_input("shared.xlsx", test::build_xlsx(parts));
    std::string indices(1, '\1');
    const std::vector<uint32_t> zeros(600, 0);
    parquet::encode_rle_hybrid(zeros.data(), zeros.size(), 1, indices);
    pq = write_input("dictionary.parquet",
                     test::build_file({test::group("schema", 1), test::leaf("t", test::PhysicalType::ByteArray,
                                                                            test::Repetition::Required)},
                                      {{test::PageType::DictionaryPage, test::u32(static_cast<uint32_t>(text.size())) + text, -1, 1},
                                       {test::PageType::DataPage, indices, -1, 600, test::Encoding::RleDictionary}},
                                      600, 600, test::Codec::Uncompressed, test::PhysicalType::ByteArray, {"t"}));
  }
  for (const std::string& input : {xlsx, pq}) {
    SCOPED_TRACE(input);
    const long before = current_kb();
    reset_peak();
    const Json r = run(R"({"read":{"data_start_row":2},"transform":{"filter":"t IS NULL"},"write":{"format":"csv"}})", input, out_);
    const long growth_mb = (peak_kb() - before) / 1024;
    EXPECT_EQ(r["status"], "success") << r.dump(2);
    // Copies per row would need 6,000 MB; a few copies of the text (file, string table, dictionary)
    // and the sanitizer's shadow fit in 150.
    EXPECT_LT(growth_mb, 150) << "peak grew by " << growth_mb << " MB";
    std::printf("%s: peak grew by %ld MB, report %zu bytes\n", input.c_str(), growth_mb, r.dump().size());
  }
}

}  // namespace
}  // namespace gw
