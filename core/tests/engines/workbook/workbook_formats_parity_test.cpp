// One set of data in four files — XLSX written by openpyxl, ODS converted from it by ssconvert and by
// LibreOffice, XLSB from the test writer of BIFF12 records — loads through the workbook engine into the
// same frames. The one decided difference: XLSB integers stored as RK records stay integers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engines/sheet_cache.h"
#include "engines/workbook/calamine_engine.h"
#include "engines/workbook/workbook_test_util.h"
#include "settings/core_settings.h"
#include "support/xlsb_fixture.h"
#include "support/peer_process.h"
#include "support/xlsx_fixture.h"

namespace gw {
namespace {

using namespace gw::wbtest;

struct Loaded {
  std::vector<std::string> names;
  std::vector<SheetFrame> sheets;
};

Loaded load(const std::string& bytes, const std::string& path) {
  Loaded out;
  settings::set_core_config_for_testing("");
  CalamineEngine engine(nullptr);
  SharedCacheHandle cache;
  ReportHandle report("file_load");
  auto data = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  Status st = engine.load_file_into_cache(data, path, cache, report);
  EXPECT_TRUE(st.ok()) << path << ": " << (st.ok() ? "" : st.error().message()) << "\n" << dump_logs(report);
  if (!st.ok()) return out;
  out.names = cache.read_recovering()->sheet_names_in_order();
  for (uint64_t i = 0; i < out.names.size(); ++i) {
    auto cached = cache.read_recovering()->get(i);
    ReportHandle r("sheet_read");
    auto sheet = engine.read_sheet_from_cached_data(*cached, i, std::nullopt, std::nullopt, r);
    EXPECT_TRUE(sheet.ok()) << path;
    if (sheet.ok()) out.sheets.push_back(std::move(sheet).value());
  }
  return out;
}

// Date-times to the second: a time of day stored as a fraction of a serial day (XLSX, XLSB) reads
// within a microsecond of the exact time an ODS file stores.
std::vector<std::vector<std::string>> to_seconds(std::vector<std::vector<std::string>> texts) {
  for (auto& row : texts) {
    for (auto& t : row) {
      std::tm tm{};
      int micros = 0;
      if (t.size() != 26 || t[10] != 'T' || t[19] != '.' || !strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) continue;
      micros = std::atoi(t.c_str() + 20);
      time_t secs = timegm(&tm) + (micros >= 500000 ? 1 : 0);
      gmtime_r(&secs, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      t = buf;
    }
  }
  return texts;
}

double round4(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return std::strtod(buf, nullptr);
}

// The rows of tests/fixtures/ods/make_fixtures.py as BIFF12 records; codes as RK integers or as reals.
std::string parity_xlsb(bool rk_codes) {
  using namespace test;
  XlsbParts p;
  p.shared_strings = {"Код", "Наименование", "Сумма", "Дата", "Оплачено", "Время"};
  std::string rows = xlsb_row(0);
  for (uint32_t c = 0; c < 6; ++c) rows += xlsb_isst(c, c);
  for (int i = 1; i <= 12; ++i) {
    const auto r = static_cast<uint32_t>(i);
    rows += xlsb_row(r);
    rows += rk_codes ? xlsb_rk_int(0, 1000 + i) : xlsb_real(0, 1000 + i);
    if (i != 5) rows += xlsb_text(1, "Товар №" + std::to_string(i));
    rows += xlsb_real(2, round4(i * 1234.5 / 7));
    rows += xlsb_rk_int(3, 45292 + 17 * i, 1);
    rows += xlsb_bool(4, i % 3 == 0);
    rows += xlsb_real(5, 45352 + (8 + i % 9) / 24.0 + 15 * (i % 4) / 1440.0, 2);
  }
  p.sheets.push_back({"Данные", rows});
  p.sheets.push_back({"Второй", xlsb_row(0) + xlsb_text(0, "Текст") + xlsb_text(1, "Число") + xlsb_row(1) +
                                    xlsb_text(0, "a & b < c") + xlsb_real(1, 0.1) + xlsb_row(2) +
                                    xlsb_text(0, "  leading") + xlsb_real(1, -2.5e-7)});
  p.formats = {{164, "yyyy-mm-dd hh:mm:ss"}};
  p.cell_xf_formats = {0, 14, 164};
  return build_xlsb(p);
}

TEST(WorkbookFormatsParity, TheSameDataReadsToTheSameFramesInEveryFormat) {
  const std::string dir = "tests/fixtures/ods/";
  const Loaded xlsx = load(test::read_file_bytes(dir + "parity.xlsx"), "parity.xlsx");
  ASSERT_EQ(xlsx.sheets.size(), 2u);
  EXPECT_EQ(xlsx.names, (std::vector<std::string>{"Данные", "Второй"}));
  const auto& main = xlsx.sheets[0];
  EXPECT_EQ(main.column_names, (std::vector<std::string>{"Код", "Наименование", "Сумма", "Дата", "Оплачено", "Время"}));
  EXPECT_EQ(frame_dtypes(main.frame), (std::vector<DType>{DType::Float64, DType::String, DType::Float64,
                                                          DType::Datetime, DType::Boolean, DType::Datetime}));
  ASSERT_EQ(main.frame.num_rows(), 12u);
  EXPECT_EQ(to_seconds(frame_texts(main.frame))[4],
            (std::vector<std::string>{"1005", "∅", "881.7857", "2024-03-26T00:00:00", "false", "2024-03-01T13:15:00"}));

  struct Other {
    std::string label, bytes, path;
  };
  const std::vector<Other> others = {
      {"ssconvert ODS", test::read_file_bytes(dir + "parity_ssconvert.ods"), "parity.ods"},
      {"LibreOffice ODS", test::read_file_bytes(dir + "parity_libreoffice.ods"), "parity.ods"},
      {"XLSB", parity_xlsb(false), "parity.xlsb"},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.label);
    const Loaded got = load(o.bytes, o.path);
    ASSERT_EQ(got.sheets.size(), 2u);
    EXPECT_EQ(got.names, xlsx.names);
    for (size_t s = 0; s < 2; ++s) {
      EXPECT_EQ(got.sheets[s].column_names, xlsx.sheets[s].column_names);
      auto dtypes = frame_dtypes(got.sheets[s].frame);
      auto texts = to_seconds(frame_texts(got.sheets[s].frame));
      auto want_dtypes = frame_dtypes(xlsx.sheets[s].frame);
      auto want_texts = to_seconds(frame_texts(xlsx.sheets[s].frame));
      if (o.label == "LibreOffice ODS" && s == 0) {
        // LibreOffice keeps no boolean cell type: it writes true and false as the numbers 1 and 0.
        ASSERT_EQ(dtypes[4], DType::Float64);
        for (size_t r = 0; r < texts.size(); ++r) {
          EXPECT_EQ(texts[r][4], want_texts[r][4] == "true" ? "1" : "0");
          texts[r][4] = want_texts[r][4];
        }
        dtypes[4] = want_dtypes[4];
      }
      EXPECT_EQ(dtypes, want_dtypes) << "sheet " << s;
      EXPECT_EQ(texts, want_texts) << "sheet " << s;
    }
  }

  // Codes stored as RK integers arrive as integers; everything else is the same.
  const Loaded rk = load(parity_xlsb(true), "parity.xlsb");
  ASSERT_EQ(rk.sheets.size(), 2u);
  EXPECT_EQ(frame_dtypes(rk.sheets[0].frame)[0], DType::Int64);
  EXPECT_EQ(to_seconds(frame_texts(rk.sheets[0].frame)), to_seconds(frame_texts(main.frame)));
}

TEST(WorkbookFormatsParity, BooksOfTheNpmWriterKeepRowsOfEmptyTexts) {
  // A text of length 0 is a value: the row holding only such texts stays, in every format the npm
  // package xlsx writes (XLSX str cells, XLSB short text records, ODS string cells).
  const std::string sheets = R"({"sheets": [{"name": "Лист", "rows": [
      ["name", "note"], ["Иван", "a"], ["", ""], ["Пётр", "b"], [null, null], ["", "c"]]}]})";
  // All-text columns give the header detection nothing to go by: the first row stays data.
  const std::vector<std::vector<std::string>> want = {
      {"name", "note"}, {"Иван", "a"}, {"", ""}, {"Пётр", "b"}, {"", "c"}};
  for (const char* type : {"xlsx", "xlsb", "ods"}) {
    SCOPED_TRACE(type);
    const std::string bytes = test::npm_written_book(sheets, type);
    ASSERT_FALSE(bytes.empty()) << "the npm peer failed; install it with `npm ci` in tests/peers";
    const Loaded got = load(bytes, std::string("book.") + type);
    ASSERT_EQ(got.sheets.size(), 1u);
    EXPECT_EQ(frame_texts(got.sheets[0].frame), want);
  }
}

// Lines of a peer's output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(WorkbookFormatsParity, DateTimesOfAnOpenpyxlBookAreTheOnesOpenpyxlReads) {
  // openpyxl prints serials with 16 digits, so the time a serial gives lies up to a few microseconds
  // off the one stored; both readers must land on the stored second (or millisecond), over two
  // centuries of dates.
  const std::string book = test::temp_file("", ".xlsx");
  const std::string script = test::temp_file(R"(
import sys, random, datetime, openpyxl
random.seed(20261218)
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["when", "n"])
for i in range(3000):
    d = datetime.datetime(1950, 1, 1) + datetime.timedelta(seconds=random.randrange(0, 200 * 365 * 86400))
    if i % 5 == 0:
        d += datetime.timedelta(milliseconds=random.randrange(1, 1000))
    ws.append([d, i])
wb.save(sys.argv[1])
for row in openpyxl.load_workbook(sys.argv[1]).active.iter_rows(min_row=2):
    print(row[0].value.isoformat())
)", ".py");
  const auto peer = test::run_peer("/usr/bin/python3 " + script + " " + book);
  const std::string bytes = test::read_file_bytes(book);
  std::remove(book.c_str());
  std::remove(script.c_str());
  ASSERT_EQ(peer.exit_code, 0);
  std::vector<std::string> theirs = lines_of(peer.out);
  ASSERT_EQ(theirs.size(), 3000u);
  const Loaded got = load(bytes, "dates.xlsx");
  ASSERT_EQ(got.sheets.size(), 1u);
  const auto texts = frame_texts(got.sheets[0].frame);
  ASSERT_EQ(texts.size(), 3000u);
  size_t differ = 0;
  for (size_t r = 0; r < texts.size(); ++r) {
    if (texts[r][0] != theirs[r] && differ++ < 5) ADD_FAILURE() << "row " << r << ": " << texts[r][0] << " vs " << theirs[r];
  }
  EXPECT_EQ(differ, 0u);
}

TEST(WorkbookFormatsParity, OdsDatesOfTheNpmWriterAreTheTimesGnumericReads) {
  // The npm package xlsx writes date-values with a fraction and a zone ("2024-01-31T20:35:08.000Z");
  // gnumeric's ssconvert shows the written time, and so must we.
  const std::string sheets = R"({"sheets": [{"name": "Даты", "rows": [["when", "n"],
      [{"d": "2024-01-31T20:35:08Z"}, 1], [{"d": "2087-11-15T20:35:08Z"}, 2],
      [{"d": "2024-03-01T09:30:00.123Z"}, 3], [{"d": "1999-12-31T23:59:59Z"}, 4]]}]})";
  const std::string bytes = test::npm_written_book(sheets, "ods");
  ASSERT_FALSE(bytes.empty()) << "the npm peer failed; install it with `npm ci` in tests/peers";
  const std::string ods = test::temp_file(bytes, ".ods");
  const std::string csv = test::temp_file("", ".csv");
  const auto converted = test::run_peer("ssconvert '" + ods + "' '" + csv + "' 2>/dev/null");
  const std::string theirs_text = test::read_file_bytes(csv);
  std::remove(ods.c_str());
  std::remove(csv.c_str());
  ASSERT_EQ(converted.exit_code, 0);
  // "2024/01/31 20:35:08" → "2024-01-31T20:35:08"; milliseconds as our six digits.
  std::vector<std::string> theirs;
  for (const std::string& line : lines_of(theirs_text)) {
    if (line.size() < 21 || line[0] != '"') continue;
    std::string t = line.substr(1, line.find('"', 1) - 1);
    t[4] = '-';
    t[7] = '-';
    t[10] = 'T';
    if (t.size() == 23) t += "000";
    theirs.push_back(t);
  }
  ASSERT_EQ(theirs.size(), 4u) << theirs_text;
  const Loaded got = load(bytes, "dates.ods");
  ASSERT_EQ(got.sheets.size(), 1u);
  EXPECT_EQ(frame_dtypes(got.sheets[0].frame)[0], DType::Datetime);
  const auto texts = frame_texts(got.sheets[0].frame);
  ASSERT_EQ(texts.size(), 4u);
  for (size_t r = 0; r < 4; ++r) EXPECT_EQ(texts[r][0], theirs[r]) << "row " << r;
}

}  // namespace
}  // namespace gw
