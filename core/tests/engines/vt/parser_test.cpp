// The value-table parser: the worked example, value forms through the byte shortcut and through
// tokens (with every window size, so values lie across the window's end), the display block's column
// order, nested values, every structural message, and headers that declare huge counts.
#include "engines/vt/parser.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/column_texts.h"

namespace gw::vt {
namespace {

using test::texts;
using Texts = std::vector<std::string>;

// Three braces stay open at the end of this text: the outer block, the `{9,` block and the column
// block. Builders append the column count straight after it, close the column block themselves and
// let the `}}` after `{0,0}` close the other two.
constexpr std::string_view kHead = R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{)";

// Builds one column description. desc(1, "n", "N") gives `{1,"n",{"Pattern",{"N"}},"",0}`. The
// name goes in as it is, so a quote inside it would have to be doubled by the caller.
std::string desc(size_t i, std::string_view name, std::string_view letter) {
  std::string d = "{" + std::to_string(i) + ",\"" + std::string(name) + "\",{\"Pattern\",";
  // Only text columns carry the two length fields. In both branches the last brace closes the
  // "Pattern" block, not the type block.
  d += letter == "S" ? R"({"S",1024,1}})" : "{\"" + std::string(letter) + "\"}}";
  return d + ",\"\",0}";
}

// A document as the writer lays it out: column descriptions, then records given as their value lists.
std::string document(const std::vector<std::string>& descs, const std::vector<std::string>& records,
                     std::optional<size_t> declared_rows = {}) {
  // The column count comes from descs alone and is repeated in the header, in the display block
  // and in each record. A record string with fewer or more value blocks therefore disagrees with
  // its declared count.
  const size_t n = descs.size();
  // declared_rows replaces only the number written in the data block, so a test can announce more
  // or fewer rows than the records that follow.
  const size_t r = declared_rows.value_or(records.size());
  std::string d(kHead);
  d += std::to_string(n) + ",";
  for (size_t i = 0; i < n; ++i) d += (i ? "," : "") + descs[i];
  d += "}, {2," + std::to_string(n) + ",0,0,";
  // Writes the identity order. The pair for column 0 is already in the text above, so the loop
  // starts at 1: three columns give `0,0,1, 1, 2, 2, `.
  for (size_t j = 1; j < n; ++j) d += std::to_string(j) + ", " + std::to_string(j) + ", ";
  d += "{1," + std::to_string(r) + ", ";
  for (size_t k = 0; k < records.size(); ++k) {
    // Each record reads `{2,<row>,<column count>,<values>,0}`, with rows numbered from 0.
    d += (k ? "," : "") + ("{2," + std::to_string(k) + "," + std::to_string(n) + "," + records[k] + ",0}");
  }
  // The two trailing numbers are the last column and last row index. The tests for zero keep the
  // unsigned subtraction from wrapping round when there are no columns or rows.
  d += "}, " + std::to_string(n ? n - 1 : 0) + "," + std::to_string(r ? r - 1 : 0) + " },{0,0}}} ";
  return d;
}

// Runs both stages, parsing to columns and then building the frame. A parse error returns from the
// macro line, so no frame is built from a half-read table.
Result<DataFrame> parse(std::string_view text, size_t window = kLexerWindow, ReportHandle* report = nullptr) {
  // Stands in when the caller passes no report, since the parser takes a reference and needs a
  // live object to write to.
  ReportHandle local("vt");
  ReportHandle& r = report ? *report : local;
  GW_ASSIGN_OR_RETURN(ParsedTable t, parse_value_table(text, "in.vt", r, window));
  return vt_build_frame(std::move(t.columns), t.rows);
}

// Success maps to "<ok>", so a table of expected messages can also hold inputs that must be
// accepted.
std::string error_of(std::string_view text) {
  auto r = parse(text);
  return r.ok() ? "<ok>" : r.error().message();
}

// The outer index is the column and the inner one the row, so expected tables in these tests read
// as transposed records.
std::vector<Texts> all_texts(const DataFrame& f) {
  std::vector<Texts> out;
  for (const auto& c : f.columns()) out.push_back(texts(*c));
  return out;
}

TEST(VtParser, WorkedExampleReadsBack) {
  // Spelled out in full instead of being built by document(), so this test does not depend on the
  // helper's idea of the layout.
  const std::string example =
      R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{2,{0,"a",{"Pattern",{"S",1024,1}},"",0},{1,"b",{"Pattern",{"N"}},"",0}}, {2,2,0,0,1, 1, {1,2, {2,0,2,{"S","x"},{"N",1.5},0},{2,1,2,{"S",""},{"N",0},0}}, 1,1 },{0,0}}} )";
  auto f = parse(example);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f->column(1)->dtype(), DType::Float64);
  // The empty text stays an empty string and does not become "<null>", and a number block holding
  // 0 stays a value.
  EXPECT_EQ(all_texts(*f), (std::vector<Texts>{{"x", ""}, {"1.5", "0"}}));
}

TEST(VtParser, ValueFormsAgreeWhateverTheWindow) {
  // Each raw string is one row across five columns. The second has a line break and braces inside
  // quotes, which must not end the value. The last column has the letter "X", which is none of the
  // S, N, B and D used by the others.
  const std::string doc = document(
      {desc(0, "t", "S"), desc(1, "n", "N"), desc(2, "b", "B"), desc(3, "d", "D"), desc(4, "u", "X")},
      {
          R"({"S","say ""hi"""},{"N",-1.5e3},{"B",1},{"D",20240131093000},{"S","7"})",
          R"({"S","line
break, {braces}"},{"N",},{"B",0},{"D",00010101000000},{"N",8})",
          R"({"U"},{"L"},{"U"},{"U"},{"S"})",
          R"({"S",}, {"N", 2 } ,{"B","TRUE"},{"D","20240229000000"},{"#",x,y})",
          R"({"S","a",{"x"}},{"N",NaN},{"B",1},{"D",20240131093000},{"S","9"})",
      });
  // Only this first parse writes to a report that is inspected. The loop over window sizes below
  // compares values alone.
  ReportHandle report("vt");
  auto whole = parse(doc, kLexerWindow, &report);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  // Listed by column. `{"S",}` and `{"#",x,y}` come back as their own source text, `{"S"}` gives
  // an empty text, and the date 00010101000000 counts as no value. `{"U"}` is null in the four
  // typed columns, as is `{"L"}` in the number column.
  const std::vector<Texts> expected = {
      {"say \"hi\"", "line\nbreak, {braces}", "<null>", R"({"S",})", "(вложенное значение не поддерживается)"},
      {"-1500", "<null>", "<null>", "2", "NaN"},
      {"true", "false", "<null>", "true", "true"},
      {"2024-01-31T09:30:00", "<null>", "<null>", "2024-02-29T00:00:00", "2024-01-31T09:30:00"},
      {"7", "8", "", "{\"#\",x,y}", "9"},
  };
  EXPECT_EQ(all_texts(*whole), expected);
  // An unknown type letter yields a text column instead of an error.
  EXPECT_EQ(whole->column(4)->dtype(), DType::String);
  // The warning names the column and counts the replaced values. Only the last record nests a
  // block in column "t", hence the 1.
  bool warned = false;
  for (const auto& e : report.snapshot().logs) {
    warned = warned || e.msg == "[VT] колонка «t»: вложенные значения не поддерживаются — 1 значений заменены меткой "
                                "«(вложенное значение не поддерживается)»";
  }
  EXPECT_TRUE(warned);
  // The block `{"D",20240131093000}` is 20 characters long, so the small windows cannot hold it
  // whole, while the larger ones move the cut to different places in the document.
  for (size_t window = 1; window <= 48; ++window) {
    auto f = parse(doc, window);
    ASSERT_TRUE(f.ok()) << window << ": " << f.error().message();
    EXPECT_EQ(all_texts(*f), expected) << "window " << window;
  }
}

TEST(VtParser, TypedValueFormsMeanTheSameWhereverTheWindowEnds) {
  // A number, boolean or date block in a text column: the byte shortcut's reading, also when the
  // block lies across the window's end and is read through tokens.
  const std::string doc = document({desc(0, "t", "S"), desc(1, "n", "N")},
                                   {R"({"N",1.50},{"B",1})", R"({"N",},{"N",1e2})", R"({"B",0},{"N",})",
                                    R"({"D",20240131000000},{"B",0})"});
  // A block's own letter does not convert a text column's value to that type's usual display: the
  // date keeps its digits and the boolean stays 0 or 1. The number is still normalised, 1.50 to
  // 1.5. In the number column 1e2 becomes 100 and booleans become 1 and 0.
  const std::vector<Texts> expected = {{"1.5", "<null>", "0", "20240131000000"}, {"1", "100", "<null>", "0"}};
  for (size_t window = 1; window <= 40; ++window) {
    auto f = parse(doc, window);
    ASSERT_TRUE(f.ok()) << window << ": " << f.error().message();
    EXPECT_EQ(all_texts(*f), expected) << "window " << window;
  }
  // The default window takes the whole document at once and must agree with the small ones.
  EXPECT_EQ(all_texts(*parse(doc)), expected);
}

TEST(VtParser, RecordsWithMissingOrNestedValues) {
  const std::vector<std::string> three = {desc(0, "a", "S"), desc(1, "b", "S"), desc(2, "c", "N")};
  // A record holding fewer value blocks than its count: the rest are absent.
  std::string doc = document(three, {});
  // Without records the data block is the seven characters `{1,0, }`. It is swapped for a block
  // with one record that declares three values and holds one.
  doc.replace(doc.find("{1,0, }"), 7, R"({1,1, {2,0,3,{"S","a"}}})");
  auto f = parse(doc);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(all_texts(*f), (std::vector<Texts>{{"a"}, {"<null>"}, {"<null>"}}));
  // A nested value in a number column is empty; `{"S",{"x"}}` leaves the next value in place.
  auto g = parse(document(three, {R"({"S",{"x"}},{"S","b"},{"N",1,{"q"}})"}));
  ASSERT_TRUE(g.ok()) << g.error().message();
  // The placeholder text appears only in the text column, because a number column cannot hold it.
  // "b" in the second column shows that skipping the nested block consumed exactly that block.
  EXPECT_EQ(all_texts(*g), (std::vector<Texts>{{"(вложенное значение не поддерживается)"}, {"b"}, {"<null>"}}));
}

TEST(VtParser, DisplayBlockOrdersTheValues) {
  // The record lists the number first and the text second, the reverse of the described columns,
  // so only a swapped display order can place both values.
  auto doc_with_pairs = [](std::string_view pairs) {
    std::string d(kHead);
    d += R"(2,{0,"a",{"Pattern",{"S"}},"",0},{1,"b",{"Pattern",{"N"}},"",0}}, {2,2,)";
    d += pairs;
    d += R"({1,1, {2,0,2,{"N",5},{"S","x"},0}}, 1,0 },{0,0}}} )";
    return d;
  };
  // Value position 0 holds column id 1, position 1 column id 0.
  auto swapped = parse(doc_with_pairs("0,0,1,0, 0, 1, "));
  ASSERT_TRUE(swapped.ok()) << swapped.error().message();
  // The frame keeps the order of the descriptions: "a" receives "x" from position 1 and "b"
  // receives 5 from position 0.
  EXPECT_EQ(all_texts(*swapped), (std::vector<Texts>{{"x"}, {"5"}}));
  // Two pairs naming the same position: the identity order, so "x" lands in the number column.
  EXPECT_EQ(error_of(doc_with_pairs("0,0,1,0, 0, 0, ")),
            "VT: строка 1, значение 2: значение не соответствует типу колонки (`x`) — файл повреждён");
}

TEST(VtParser, StructuralMessages) {
  const std::string one = desc(0, "a", "S");
  // The accepted base document. Most cases below change one spot of it or cut it short, so the
  // expected message can be traced to that one change.
  const std::string good = document({one}, {R"({"S","x"})"});
  // Edits a copy at the first match, leaving the base document as it was. The check prints the
  // missing fragment before replace() throws std::out_of_range for npos.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string d = good;
    const size_t at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return d.replace(at, from.size(), to);
  };
  // Longer than the 40 characters that an error message quotes, so the expected message ends in an
  // ellipsis.
  const std::string long_text(50, 'x');
  // Offsets matter in the truncated cases. Five characters into `{"S","x"}` the cut falls after
  // the comma, so the value is unfinished; seven characters in, it falls inside the open quotes,
  // which has its own message.
  struct Case {
    std::string text;
    // Compared in full, not as a fragment. "<ok>" marks input that must parse, such as a column
    // count written as the quoted text "+1".
    std::string message;
  } cases[] = {
      {"", "VT: файл неожиданно закончился (ожидалось: начало файла (ожидалась `{`))"},
      {"\xEF\xBB\xBF" + good, "VT: ожидалось начало файла (ожидалась `{`), получено Atom(\"\xEF\xBB\xBF\")"},
      {good.substr(0, 5), "VT: файл неожиданно закончился (ожидалось: GUID таблицы)"},
      {replaced("{9,{1,", "{9,{0,"), "VT: в заголовке объявлено 0 колонок"},
      {replaced("{9,{1,", "{9,{-1,"), "VT: ожидалось целое число (число колонок в заголовке), получено `-1`"},
      {replaced("{9,{1,", "{9,{,"), "VT: ожидалось значение, получено Comma"},
      {replaced("{9,{1,", "{9,{ \"+1\" ,"), "<ok>"},
      {replaced("{0,\"a\"", "{x,\"a\""), "VT: ожидалось целое число (id колонки №1), получено `x`"},
      {replaced("{\"Pattern\",", "{\"Patern\","), "VT: колонка №1 (`a`): ожидался блок \"Pattern\", получено `Patern`"},
      {replaced("{\"Pattern\",", "{{"), "VT: колонка №1 (`a`): ожидался блок \"Pattern\", получено ``"},
      {replaced("{\"Pattern\",", "{\"pattern\"\"x\""), "VT: колонка №1 (`a`): ожидался блок \"Pattern\", получено `pattern\"x`"},
      {replaced("{\"Pattern\",{", "{\"Pattern\" x {"),
       "VT: колонка №1 (`a`): ожидался разделитель внутри \"Pattern\", получено Atom(\"x\")"},
      {good.substr(0, good.find("}, {2,")) + "}, {3,1} ", "VT: не найден блок данных `{1,<строки>…` — файл повреждён"},
      // Without its own `{2`, the display block is found at the first record's.
      {replaced("{2,1,0,0,", "{3,1,0,0,"), "VT: ожидался блок данных `{1,…}`, получено `Marker('S')` — файл повреждён"},
      {replaced("{1,1, ", "{7,1, "), "VT: ожидался блок данных `{1,…}`, получено `Atom(\"7\")` — файл повреждён"},
      {replaced("{1,1, ", "{1,1 "), "VT: ожидалось разделитель после количества строк, получено Open"},
      {replaced("{2,0,1,", "{3,0,1,"), "VT: строка 1: неожиданный маркер записи `Atom(\"3\")`"},
      {replaced("{2,0,1,", "{2,0,2,"), "VT: строка 1: ожидалось 1 значений, найдено 2"},
      {replaced("{1,1, ", "{1,2, "),
       "VT: в заголовке указано строк — 2, фактически прочитано — 1: файл повреждён или обрезан"},
      {replaced("{0,0}}} ", "{0,0}}}} "), "VT: лишняя закрывающая скобка — скобки в файле не сбалансированы"},
      {replaced("{0,0}}} ", "{0,0}} "),
       "VT: скобки не сбалансированы — файл обрывается или повреждён (незакрытых блоков: 1)"},
      {replaced("{0,0}}} ", "{0,0}}} x"),
       "VT: файл не заканчивается закрывающей скобкой — после конца структуры есть мусор"},
      {good.substr(0, good.find("}, 0,0 ") + 1),
       "VT: файл не заканчивается закрывающей скобкой — после конца структуры есть мусор"},
      {good.substr(0, good.find("{\"S\",\"x\"}") + 5), "VT: строка 1, колонка 1: файл обрывается внутри значения"},
      {good.substr(0, good.find("{\"S\",\"x\"}") + 7), "VT: файл обрывается внутри строки в кавычках"},
      {replaced(R"({"S","x"})", R"({"S","x",{{{{{{}}}}}},0})" + std::string(R"(,{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}}})")),
       "VT: слишком глубокая вложенность — файл повреждён"},
      {document({desc(0, "n", "N")}, {R"({"N",x12})"}),
       "VT: строка 1, значение 1: значение не соответствует типу колонки (`x12`) — файл повреждён"},
      {document({desc(0, "n", "N")}, {"{\"S\",\"" + long_text + "\"}"}),
       "VT: строка 1, значение 1: значение не соответствует типу колонки (`" + long_text.substr(0, 40) +
           "…`) — файл повреждён"},
      // The writer's document of a table without rows has no data block.
      {R"({"#",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{1,{0,"Empty",{"Pattern",{"S",1024,1}},"",0}}, {2,1,0,0,}, {0,0}}} )",
       "VT: ожидался блок данных `{1,…}`, получено `Atom(\"0\")` — файл повреждён"},
  };
  // The input is printed on failure because the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(VtParser, HugeDeclaredCountsFailCleanly) {
  // A billion columns or rows declared by a small file: refused at the file's end, nothing allocated
  // for the declared size.
  std::string cols(kHead);
  // One description follows a declared billion, so reading stops when the second is expected: at
  // the end of the text in the first check, at a closing brace in the next.
  cols += "1000000000," + desc(0, "a", "S");
  EXPECT_EQ(error_of(cols), "VT: файл неожиданно закончился (ожидалось: начало описания колонки)");
  EXPECT_EQ(error_of(cols + "}"), "VT: ожидалось начало описания колонки, получено Close");
  // Only the declared count is huge. The single record is read, and the mismatch is reported once
  // the records run out.
  const std::string rows = document({desc(0, "a", "S")}, {R"({"S","x"})"}, 1000000000);
  EXPECT_EQ(error_of(rows),
            "VT: в заголовке указано строк — 1000000000, фактически прочитано — 1: файл повреждён или обрезан");
  // Records that declare many values and hold none: the empty cells are bounded by the file's size.
  std::vector<std::string> descs;
  // 2000 columns by 2000 records with no values would mean 4,000,000 empty cells from a dozen or
  // so characters per record.
  for (size_t i = 0; i < 2000; ++i) descs.push_back(desc(i, "c" + std::to_string(i), "S"));
  std::string hollow = document(descs, {});
  std::string records;
  for (int k = 0; k < 2000; ++k) records += (k ? "," : "") + ("{2," + std::to_string(k) + ",2000,}");
  // Only the opening of the empty data block is replaced, so its closing brace now follows the
  // inserted records.
  hollow.replace(hollow.find("{1,0, "), 6, "{1,2000, " + records);
  const std::string refused = error_of(hollow);
  // rfind with position 0 is a prefix test. The row number in the message is left open, so the
  // exact point of refusal may move without breaking the test.
  EXPECT_EQ(refused.rfind("VT: строка ", 0), 0u) << refused;
  EXPECT_NE(refused.find("в записях не хватает значений"), std::string::npos) << refused;
  // Declaring 0 rows gives the text `{1,0, ` for the next replacement to find.
  const std::string overflow = document({desc(0, "a", "S")}, {R"({"S","x"})"}, 0);
  std::string big = overflow;
  // Twenty nines exceed the largest unsigned 64-bit value, 18446744073709551615, so the count must
  // be refused as not an integer and not wrap to a smaller number.
  big.replace(big.find("{1,0, "), 6, "{1,99999999999999999999, ");
  EXPECT_EQ(error_of(big),
            "VT: ожидалось целое число (количество строк в блоке данных), получено `99999999999999999999`");
}

}  // namespace
}  // namespace gw::vt
