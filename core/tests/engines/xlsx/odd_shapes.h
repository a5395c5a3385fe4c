// Small XLSX files with the odd shapes real files have (hand-written sheet XML): a header below a
// title, sparse cells away from A1, rows out of order, missing `r` attributes, shared formulas with
// cached values, empty <v/> elements, 0-length and empty sheets, and dimensions that lie. Each file
// holds one sheet. Shared by the reader's peer comparison and the engines' parity test.
#pragma once

#include <string>
#include <vector>

#include "support/xlsx_fixture.h"

namespace gw::test {

// Builds a list of complete one-sheet XLSX packages in memory, together with the table layout
// expected from them. odd_shapes writes the sheet XML by hand and one_sheet_book wraps it into a
// package, adding a shared string table only when strings are given. A test can read the bytes of
// a shape and compare cells, or use the header position and row count as the expected answer.
struct OddShape {
  std::string name;
  std::string xlsx;
  // 0-based sheet row of the header the streaming and workbook engines place (relative to the used range).
  unsigned header_row = 0;
  // Data rows the engines read from it.
  unsigned data_rows = 0;
};

inline std::string one_sheet_book(std::string sheet_xml, std::vector<std::string> strings = {}) {
  XlsxParts parts;
  parts.sheets = {{"Data", std::move(sheet_xml)}};
  // Cells of type "s" refer to these strings by position from 0, so the order of the list is part
  // of the sheet's content. Without strings the field keeps its default.
  if (!strings.empty()) parts.shared_strings = shared_strings_xml(strings);
  return build_xlsx(parts);
}

inline std::vector<OddShape> odd_shapes() {
  std::vector<OddShape> shapes;
  // The title alone fills row 1 and row 2 is absent, so the header in row 3 has the 0-based
  // position 2. Rows 4 and 5 are the two data rows.
  shapes.push_back({"header below a title",
                    one_sheet_book(wrap_sheet(
                        R"(<row r="1"><c r="A1" t="s"><v>0</v></c></row>)"
                        R"(<row r="3"><c r="A3" t="s"><v>1</v></c><c r="B3" t="s"><v>2</v></c><c r="C3" t="s"><v>3</v></c></row>)"
                        R"(<row r="4"><c r="A4" t="s"><v>4</v></c><c r="B4"><v>3</v></c><c r="C4"><v>1.5</v></c></row>)"
                        R"(<row r="5"><c r="A5" t="s"><v>5</v></c><c r="B5"><v>4</v></c><c r="C5"><v>2.25</v></c></row>)"),
                                   {"Отчёт о продажах", "Товар", "Количество", "Цена", "яблоко", "груша"}),
                    2, 2});
  // The used range begins at C5, so the header is row 0 of that range although it is row 5 of the
  // sheet. Rows 6, 9 and 10 count as data; the absent rows 7 and 8 do not.
  shapes.push_back({"sparse cells away from A1",
                    one_sheet_book(wrap_sheet(
                        R"(<row r="5"><c r="C5" t="inlineStr"><is><t>code</t></is></c><c r="D5" t="inlineStr"><is><t>name</t></is></c>)"
                        R"(<c r="E5" t="inlineStr"><is><t>sum</t></is></c></row>)"
                        R"(<row r="6"><c r="C6"><v>1</v></c><c r="E6"><v>10</v></c></row>)"
                        R"(<row r="9"><c r="D9" t="inlineStr"><is><t>only name</t></is></c></row>)"
                        R"(<row r="10"><c r="C10"><v>3</v></c><c r="D10" t="inlineStr"><is><t>c</t></is></c><c r="E10"><v>30</v></c></row>)")),
                    0, 3});
  // The rows come as 3, 1, 2, and B2 stands before A2. The header is still the row numbered 1, so
  // placement must follow the references and not the order in the XML.
  shapes.push_back({"rows out of order",
                    one_sheet_book(wrap_sheet(
                        R"(<row r="3"><c r="A3"><v>2</v></c><c r="B3" t="inlineStr"><is><t>second</t></is></c></row>)"
                        R"(<row r="1"><c r="A1" t="inlineStr"><is><t>id</t></is></c><c r="B1" t="inlineStr"><is><t>label</t></is></c></row>)"
                        R"(<row r="2"><c r="B2" t="inlineStr"><is><t>first</t></is></c><c r="A2"><v>1</v></c></row>)")),
                    0, 2});
  // With no references, position follows from order alone: the first row gives A1 and B1, the next
  // A2 and B2. The first row is the header and two remain as data.
  shapes.push_back({"missing r attributes",
                    one_sheet_book(wrap_sheet(
                        R"(<row><c t="inlineStr"><is><t>x</t></is></c><c t="inlineStr"><is><t>y</t></is></c></row>)"
                        R"(<row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c><c><v>4</v></c></row>)")),
                    0, 2});
  // Only B2 holds the formula text and its range B2:B4; B3 and B4 merely point to group 0. The
  // stored results 2, 4 and 6 can be read without evaluating anything.
  shapes.push_back({"shared formulas with cached values",
                    one_sheet_book(wrap_sheet(
                        R"(<row r="1"><c r="A1" t="inlineStr"><is><t>base</t></is></c><c r="B1" t="inlineStr"><is><t>double</t></is></c></row>)"
                        R"(<row r="2"><c r="A2"><v>1</v></c><c r="B2"><f t="shared" ref="B2:B4" si="0">A2*2</f><v>2</v></c></row>)"
                        R"(<row r="3"><c r="A3"><v>2</v></c><c r="B3"><f t="shared" si="0"/><v>4</v></c></row>)"
                        R"(<row r="4"><c r="A4"><v>3</v></c><c r="B4"><f t="shared" si="0"/><v>6</v></c></row>)")),
                    0, 3});
  // A3 has a self-closed value and B4 an open and closed one, two spellings of the same emptiness.
  // Both rows have another filled cell, so all three rows below the header count.
  shapes.push_back({"empty v elements",
                    one_sheet_book(wrap_sheet(
                        R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
                        R"(<row r="2"><c r="A2"><v>7</v></c><c r="B2" t="s"><v>2</v></c></row>)"
                        R"(<row r="3"><c r="A3"><v/></c><c r="B3" t="s"><v>3</v></c></row>)"
                        R"(<row r="4"><c r="A4"><v>8</v></c><c r="B4"><v></v></c></row>)"),
                                   {"amount", "comment", "text", "more"}),
                    0, 3});
  // A text of length 0 is a value (a shared one, an inline one); an inline cell without text is not.
  shapes.push_back({"texts of length 0",
                    one_sheet_book(wrap_sheet(
                        R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)"
                        R"(<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2" t="inlineStr"><is><t/></is></c></row>)"
                        R"(<row r="3"><c r="A3" t="inlineStr"></c><c r="B3" t="inlineStr"><is><t></t></is></c></row>)"),
                                   {"name", "note", ""}),
                    0, 2});
  // A sheet part without a single byte is not XML at all, unlike the next shape, whose sheet
  // merely has no rows. Neither has a header or data, so both numbers are 0.
  shapes.push_back({"0-length sheet part", one_sheet_book(""), 0, 0});
  shapes.push_back({"sheet without rows", one_sheet_book(wrap_sheet("")), 0, 0});
  // The declared range covers only A1 while the cells reach B3. A reader that clipped to it would
  // lose column B and both data rows.
  shapes.push_back({"dimension smaller than the cells",
                    one_sheet_book(R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                                   R"(<dimension ref="A1:A1"/><sheetData>)"
                                   R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c><c r="B1" t="inlineStr"><is><t>b</t></is></c></row>)"
                                   R"(<row r="2"><c r="A2"><v>1</v></c><c r="B2"><v>2</v></c></row>)"
                                   R"(<row r="3"><c r="A3"><v>3</v></c><c r="B3"><v>4</v></c></row>)"
                                   R"(</sheetData></worksheet>)"),
                    0, 2});
  // The declared range spans 1048576 * 16384 cells, about 17 billion, for two real ones. Reserving
  // space or walking cells by the declaration would be ruinous, so the expected single data row
  // must come from the cells themselves.
  shapes.push_back({"dimension of the whole sheet",
                    one_sheet_book(R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                                   R"(<dimension ref="A1:XFD1048576"/><sheetData>)"
                                   R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c></row>)"
                                   R"(<row r="2"><c r="A2"><v>1</v></c></row>)"
                                   R"(</sheetData></worksheet>)"),
                    0, 1});
  return shapes;
}

}  // namespace gw::test
