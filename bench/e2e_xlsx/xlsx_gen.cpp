// Workbooks for the end-to-end XLSX benchmark:
//   e2e_xlsx_gen single ROWS COLS PATH          one sheet, no header: the XLSX benchmark's shared-string
//                                                workbook (numbers, texts from the string table, dates)
//   e2e_xlsx_gen multi SHEETS ROWS COLS PATH    SHEETS sheets, each a header row and ROWS rows of an
//                                                accounting register, written by libxlsxwriter in
//                                                constant-memory mode (texts inline, as that mode writes)
#include <xlsxwriter.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sheet_generator.h"

namespace {

// The register's columns, repeated across the width: a date, a document number, a counterparty, an
// amount, a quantity, a price, a tax, a warehouse, an account and a comment.
enum class Kind { Date, DocNo, Party, Amount, Qty, Price, Tax, Store, Account, Comment };
struct ColumnDef {
  const char* title;
  Kind kind;
};
// Column c of a sheet takes entry c % kKinds, so the order here is the order across the width. The
// kind selects the branch in write_register that makes the value, and an enumerator without a
// branch there would leave its cells empty.
constexpr ColumnDef kColumns[] = {
    {"Дата", Kind::Date},    {"Документ", Kind::DocNo}, {"Контрагент", Kind::Party}, {"Сумма", Kind::Amount},
    {"Количество", Kind::Qty}, {"Цена", Kind::Price},     {"НДС", Kind::Tax},         {"Склад", Kind::Store},
    {"Счёт", Kind::Account}, {"Комментарий", Kind::Comment},
};
constexpr uint32_t kKinds = sizeof kColumns / sizeof kColumns[0];

// A pure function of x, so a cell's value depends on its position and not on the order of visits.
// Each step can be undone, so different inputs give different results; 0 maps to 0.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// Stems repeat in turn while the number keeps growing, which makes every entry distinct: with 4
// stems, entries 0 and 4 share a stem but end in 1 and 5. nstems must not be zero.
std::vector<std::string> make_pool(const char* const* stems, size_t nstems, uint32_t count) {
  std::vector<std::string> pool;
  pool.reserve(count);
  for (uint32_t i = 0; i < count; ++i) pool.push_back(std::string(stems[i % nstems]) + " " + std::to_string(i + 1));
  return pool;
}

// Returns an empty string on success and the error text otherwise, which main prints.
std::string write_register(const std::string& path, uint32_t sheets, uint32_t rows, uint32_t cols) {
  lxw_workbook_options opt{};
  // Only the current row stays in memory in this mode, so cells must be written row by row
  // downwards. That is why the loops below go sheet, row, column.
  opt.constant_memory = LXW_TRUE;
  opt.use_zip64 = LXW_TRUE;
  // Constant-memory mode spills each sheet to a temporary file: TMPDIR picks where (e.g. a RAM disk).
  std::string tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  // An unset or empty TMPDIR leaves opt.tmpdir null from the zero initialisation. The string is a
  // local of the whole function, so the pointer stays valid until after workbook_close.
  if (!tmpdir.empty()) opt.tmpdir = tmpdir.data();
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  if (!wb) return "cannot create " + path;
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd.mm.yyyy");
  lxw_format* money = workbook_add_format(wb);
  format_set_num_format(money, "#,##0.00");
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);

  // The sizes of these arrays are repeated by hand in the make_pool calls and in v % 5 below;
  // change them together.
  static const char* party_stems[] = {"ООО Ромашка", "АО Вектор", "ИП Сидоров", "Supplier Ltd", "ПАО Северсталь"};
  static const char* store_stems[] = {"Основной склад", "Склад №", "Магазин", "Warehouse"};
  static const char* comment_stems[] = {"оплата по счёту", "поставка товара", "возврат", "payment", ""};
  const auto parties = make_pool(party_stems, 5, 2000);
  const auto stores = make_pool(store_stems, 4, 40);

  std::vector<lxw_worksheet*> ws(sheets);
  for (uint32_t s = 0; s < sheets; ++s) {
    ws[s] = workbook_add_worksheet(wb, ("Регистр " + std::to_string(s + 1)).c_str());
    if (!ws[s]) return "libxlsxwriter: cannot add sheet " + std::to_string(s + 1);
  }
  std::string text;
  for (uint32_t s = 0; s < sheets; ++s) {
    lxw_worksheet* w = ws[s];
    for (uint32_t c = 0; c < cols; ++c) {
      // From the second repetition on, the title gets the repetition's number: with ten kinds,
      // column 3 has the plain title and column 23 has the same title with 23 / 10 + 1 = 3 after
      // it.
      std::string title = kColumns[c % kKinds].title;
      if (c >= kKinds) title += " " + std::to_string(c / kKinds + 1);
      worksheet_write_string(w, 0, static_cast<lxw_col_t>(c), title.c_str(), bold);
    }
    for (uint32_t r = 0; r < rows; ++r) {
      const lxw_row_t row = r + 1;
      // The sheet fills the high 32 bits and the row the low ones, so no two rows of the workbook
      // share a seed. Widening s first matters, because shifting a 32-bit value by 32 is
      // undefined.
      const uint64_t h = mix((uint64_t{s} << 32) | r);
      for (uint32_t c = 0; c < cols; ++c) {
        const auto col = static_cast<lxw_col_t>(c);
        const uint64_t v = mix(h + c);
        switch (kColumns[c % kKinds].kind) {
          case Kind::Date:
            // Whole day serials from 44927 to 46021; the date format is what makes them show as
            // dates.
            worksheet_write_number(w, row, col, 44927 + static_cast<double>(v % 1095), date);
            break;
          case Kind::DocNo:
            // Built from sheet and row alone, so it is unique per row, and repeated document
            // columns in one row hold the same text.
            text = "РН-" + std::to_string(s + 1) + "-" + std::to_string(r + 1);
            worksheet_write_string(w, row, col, text.c_str(), nullptr);
            break;
          case Kind::Party:
            worksheet_write_string(w, row, col, parties[v % parties.size()].c_str(), nullptr);
            break;
          case Kind::Amount:
          case Kind::Tax:
            // Taking whole hundredths first gives two decimals: 1234567 becomes 12345.67, and the
            // largest value is 99999.99.
            worksheet_write_number(w, row, col, static_cast<double>(v % 10000000) / 100.0, money);
            break;
          case Kind::Price:
            worksheet_write_number(w, row, col, static_cast<double>(v % 1000000) / 100.0, nullptr);
            break;
          case Kind::Qty:
            worksheet_write_number(w, row, col, static_cast<double>(v % 1000), nullptr);
            break;
          case Kind::Store:
            worksheet_write_string(w, row, col, stores[v % stores.size()].c_str(), nullptr);
            break;
          case Kind::Account:
            worksheet_write_number(w, row, col, static_cast<double>(41 + v % 50), nullptr);
            break;
          case Kind::Comment:
            text = comment_stems[v % 5];
            // The number is added only to a non-empty stem. Without this test an empty stem would
            // turn into a bare number and the cell would never be skipped.
            if (!text.empty()) text += " " + std::to_string(v % 100000);
            if (text.empty()) break;  // an empty cell now and then
            worksheet_write_string(w, row, col, text.c_str(), nullptr);
            break;
        }
      }
    }
  }
  // Closing assembles the file and frees the workbook, its sheets and formats, so none of them may
  // be used afterwards.
  const lxw_error e = workbook_close(wb);
  return e == LXW_NO_ERROR ? "" : std::string("libxlsxwriter: ") + lxw_strerror(e);
}

// Accepts 1 to 100000000 and exits with status 2 on anything else. Trailing characters, as in 12x,
// leave *end non-zero; text without digits gives 0; -5 wraps to a huge number and fails the upper
// bound.
uint32_t count_arg(const char* text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!end || *end || v == 0 || v > 100000000) {
    std::fprintf(stderr, "e2e_xlsx_gen: bad count %s\n", text);
    std::exit(2);
  }
  return static_cast<uint32_t>(v);
}

int usage() {
  std::fprintf(stderr,
               "usage: e2e_xlsx_gen single ROWS COLS PATH\n"
               "       e2e_xlsx_gen multi SHEETS ROWS COLS PATH\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  std::string err;
  if (mode == "single" && argc == 5) {
    gw::bench::SheetShape shape;
    shape.rows = count_arg(argv[2]);
    shape.cols = count_arg(argv[3]);
    err = gw::bench::write_with_shared_strings(argv[4], shape);
  } else if (mode == "multi" && argc == 6) {
    // All three counts are parsed before write_register is entered, so a bad one ends the program
    // before any workbook is created.
    err = write_register(argv[5], count_arg(argv[2]), count_arg(argv[3]), count_arg(argv[4]));
  } else {
    return usage();
  }
  if (!err.empty()) {
    std::fprintf(stderr, "e2e_xlsx_gen: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
