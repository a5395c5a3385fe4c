// Generators of large benchmark workbooks: one written by libxlsxwriter in constant-memory mode
// (inline strings, as that mode writes them) and one written here with a shared string table, the
// way spreadsheet programs save. Both hold the same mix of numbers, texts and dates.
#pragma once

#include <cstdint>
#include <string>

namespace gw::bench {

struct SheetShape {
  uint32_t rows = 1000000;
  uint32_t cols = 20;
};

// Both answer an empty string on success, else an error text.
std::string write_with_libxlsxwriter(const std::string& path, const SheetShape& shape);
std::string write_with_shared_strings(const std::string& path, const SheetShape& shape);
// The same cells as write_with_shared_strings in the other workbook formats: XLSB records the way
// spreadsheet programs save them (integers as RK numbers, other numbers as reals, texts from the shared
// string table), and ODS content the way LibreOffice writes it (value attributes plus the shown text).
std::string write_xlsb(const std::string& path, const SheetShape& shape);
std::string write_ods(const std::string& path, const SheetShape& shape);
// shape.rows styled rows without values (each with two styled empty cells), then one number at
// XFD1048576: what a sheet formatted far beyond its data looks like.
std::string write_sparse_styled(const std::string& path, const SheetShape& shape);

}  // namespace gw::bench
