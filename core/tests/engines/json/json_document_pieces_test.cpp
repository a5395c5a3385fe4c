// A large JSON document read a run of elements at a time gives exactly what parsing it whole gives:
// the same columns, types, values, row count and warnings, or, when the document is bad or not an
// array of objects, the same message; and the cuts fall between the array's elements whatever the
// strings around them hold.
#include "engines/json/json_document_pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engines/json/json_reader.h"
#include "frame/concat.h"
#include "support/column_texts.h"

namespace gw::json {
namespace {

// The whole-document read (nothing is large enough to cut).
Result<JsonTable> read_whole(const std::string& text) {
  JsonReadOptions o;
  // No text can be this long, so the reader takes its uncut path, and the result serves as the
  // reference for every read in runs.
  o.chunk_min_bytes = SIZE_MAX;
  return read_json(text, o);
}

// Runs of about `chunk_min_bytes / 64` bytes, parsed on `threads` threads.
Result<JsonTable> read_in_runs(const std::string& text, size_t chunk_min_bytes, size_t threads) {
  JsonReadOptions o;
  // The value is both the size from which a document is cut and, divided by 64, the aim for one
  // run: 12800 gives runs of about 200 bytes.
  o.chunk_min_bytes = chunk_min_bytes;
  o.threads = threads;
  return read_json(text, o);
}

// A document of `rows` records; `row_text(i)` may override any of them.
template <typename Fn>
std::string document(size_t rows, Fn&& row_text) {
  std::string out = "[\n";
  for (size_t i = 0; i < rows; ++i) {
    std::string r = row_text(i);
    // An empty string from row_text asks for the standard record, so a case has to spell out only
    // the rows it changes.
    if (r.empty()) {
      // The name holds an escaped quote, brackets, a comma and a final escaped backslash, all of
      // which must be taken as text and not as structure. The other fields vary with different
      // periods: note is null in every 7th record, tags empty in every 3rd and zip null in every
      // 4th, so runs differ in what they contain.
      r = "{\"id\":" + std::to_string(i) + ",\"amount\":" + std::to_string(i) + ".5,\"name\":\"н" + std::to_string(i) +
          "\\\"],{\\\\\",\"ok\":" + (i % 2 ? "true" : "false") + ",\"note\":" + (i % 7 ? "\"x,\\\\\"" : "null") +
          ",\"tags\":[" + (i % 3 ? "\"a\",\"b\"" : "") + "],\"pts\":[{\"x\":" + std::to_string(i % 9) +
          "},{\"x\":1,\"y\":\"}\"}],\"addr\":{\"city\":\"c" + std::to_string(i % 5) + "\",\"zip\":" +
          (i % 4 ? "\"1\"" : "null") + "}}";
    }
    // The separator goes in front of each record but the first, and every 11th record gets CRLF
    // and two spaces, so that whitespace between elements varies as well.
    out += i ? (i % 11 == 0 ? ",\r\n  " : ",\n") : "";
    out += r;
  }
  // A newline follows the closing bracket, which is why the cases below find the bracket with
  // rfind before they cut or replace the end.
  return out + "\n]\n";
}

void expect_same(const Result<JsonTable>& whole, const Result<JsonTable>& runs, const std::string& label) {
  // When this fails exactly one side holds an error, and the label prints that one. ASSERT leaves
  // only this helper, so the calling test goes on.
  ASSERT_EQ(whole.ok(), runs.ok()) << label << ": " << (whole.ok() ? runs.error().message() : whole.error().message());
  if (!whole.ok()) {
    EXPECT_EQ(whole.error().message(), runs.error().message()) << label;
    return;
  }
  const DataFrame& a = whole->frame;
  const DataFrame& b = runs->frame;
  ASSERT_EQ(a.names(), b.names()) << label;
  ASSERT_EQ(a.num_rows(), b.num_rows()) << label;
  for (size_t j = 0; j < a.num_columns(); ++j) {
    // Shape and printed values are compared separately, since equal texts alone would not prove
    // that the columns have the same type.
    EXPECT_TRUE(same_shape(*a.column(j), *b.column(j))) << label << ": column " << a.name(j);
    EXPECT_EQ(test::texts(*a.column(j)), test::texts(*b.column(j))) << label << ": column " << a.name(j);
  }
  // The counters must agree too: runs are parsed apart, so late columns, widening and padding have
  // to add up as if the records had been read in one go.
  EXPECT_EQ(whole->stats.rows, runs->stats.rows) << label;
  EXPECT_EQ(whole->stats.late_columns, runs->stats.late_columns) << label;
  EXPECT_EQ(whole->stats.widened_columns, runs->stats.widened_columns) << label;
  EXPECT_EQ(whole->stats.padded_cells, runs->stats.padded_cells) << label;
  EXPECT_EQ(whole->stats.keys, runs->stats.keys) << label;
}

TEST(JsonDocumentPieces, SameTableAsTheWholeDocument) {
  // With 2000 records, a change at index 1300 or later falls in a different run from the first
  // records, so the runs start out with different ideas of the columns.
  const size_t n = 2000;
  auto plain = [](size_t) { return std::string(); };
  // 70 arrays inside one another, used below as the value that nests too deeply.
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  struct Case {
    std::string label;
    std::string text;
    bool in_runs;  // read in runs (not the whole document again)
  };
  const std::vector<Case> cases = {
      {"uniform records", document(n, plain), true},
      {"byte-order mark and whitespace around", "\xEF\xBB\xBF \t\r\n" + document(n, plain) + " \n\t", true},
      {"key first met in the last record",
       document(n, [&](size_t i) { return i == n - 1 ? std::string("{\"id\":1,\"late\":[2]}") : std::string(); }), true},
      {"int widened to float late",
       document(n, [&](size_t i) { return i == 1900 ? std::string("{\"id\":1.25}") : std::string(); }), true},
      {"struct widened to text late",
       document(n, [&](size_t i) { return i == 1500 ? std::string("{\"addr\":\"street\"}") : std::string(); }), true},
      {"a column null until late",
       document(n, [&](size_t i) { return i < 1200 ? std::string("{\"id\":1,\"v\":null}") : "{\"v\":" + std::to_string(i) + "}"; }),
       true},
      {"integers beyond 64 bits in one late record only",
       document(n, [&](size_t i) {
         // This is 2 to the power 63, one more than a signed 64-bit integer can hold, though it
         // still fits an unsigned one.
         if (i == 10) return std::string("{\"id\":1,\"u\":9223372036854775808}");
         // The first number is larger than the unsigned 64-bit maximum, 18446744073709551615, and
         // the second is one below the signed minimum, so neither fits any 64-bit integer.
         if (i == 1700) return std::string("{\"id\":40702810900000012345,\"u\":-9223372036854775809}");
         return std::string();
       }),
       true},
      {"one huge record", "[{\"big\":\"" + std::string(300000, 'x') + "\",\"n\":[1,{\"a\":\"]\"}]}]", true},
      {"a huge record among small ones",
       document(50, [&](size_t i) { return i == 25 ? "{\"id\":\"" + std::string(200000, ',') + "\"}" : std::string(); }),
       true},
      {"keys too sparse for the input",
       document(n, [&](size_t i) { return "{\"k" + std::to_string(i) + "\":1}"; }), false},
      {"a bad record late", document(n, [&](size_t i) { return i == 1999 ? std::string("{\"id\":") : std::string(); }),
       false},
      {"invalid UTF-8 late",
       document(n, [&](size_t i) { return i == 1800 ? std::string("{\"id\":\"\xC3\"}") : std::string(); }), false},
      {"nesting too deep late",
       document(n, [&](size_t i) { return i == 1600 ? "{\"id\":" + deep + "}" : std::string(); }), false},
      {"a number among the records", document(n, [&](size_t i) { return i == 1300 ? std::string("7") : std::string(); }),
       false},
      {"null among the records", document(n, [&](size_t i) { return i == 1300 ? std::string("null") : std::string(); }),
       false},
      {"an array of arrays", document(n, [](size_t i) { return "[" + std::to_string(i) + "]"; }), false},
      {"a byte-order mark before a later record",
       document(n, [&](size_t i) { return i == 900 ? std::string("\xEF\xBB\xBF{\"id\":1}") : std::string(); }), false},
      {"two marks before the array", "\xEF\xBB\xBF\xEF\xBB\xBF" + document(n, plain), false},
      {"a comma after the last record", document(n, plain) + ",", false},
      {"an empty element", "[{\"a\":1},," + document(n, plain).substr(1), false},
      {"a trailing comma in the array", document(n, plain).substr(0, document(n, plain).rfind(']')) + ",]", false},
      {"a comma before the first record", "[  ," + document(n, plain).substr(1), false},
      {"no closing bracket", document(n, plain).substr(0, document(n, plain).rfind(']')), false},
      {"closed by a brace", document(n, plain).substr(0, document(n, plain).rfind(']')) + "}", false},
      {"text after the array", document(n, plain) + "[]", false},
      {"an unclosed string at the end", document(n, plain).substr(0, document(n, plain).rfind(']')) + ",{\"a\":\"]", false},
      {"an empty array among spaces", "[" + std::string(5000, ' ') + "]", false},
      {"one object", "{\"a\":[" + std::string(5000, ' ') + "1]}", false},
  };
  for (const Case& c : cases) {
    const Result<JsonTable> whole = read_whole(c.text);
    // 64 / 64 aims at runs of one byte, which means one record each; 64 * 200 / 64 aims at 200
    // bytes, which puts a few short records together.
    for (size_t chunk_min : {size_t{64}, size_t{64} * 200}) {
      // A text below the threshold would be read whole and prove nothing. The empty array among
      // 5000 spaces, for instance, is tried only with the smaller value.
      if (c.text.size() < chunk_min) continue;
      for (size_t threads : {1u, 3u, 8u}) {
        const std::string label = c.label + " (runs of " + std::to_string(chunk_min / 64) + " bytes, " +
                                  std::to_string(threads) + " threads)";
        const Result<JsonTable> runs = read_in_runs(c.text, chunk_min, threads);
        expect_same(whole, runs, label);
        // expect_same() may have returned early on a mismatch, so both results are tested again
        // before their statistics are used.
        if (whole.ok() && runs.ok()) {
          // A count above 0 shows that the runs were really used, so a silent return to the whole
          // read cannot pass as success. For a document that fails there are no statistics, and
          // its in_runs flag is not checked.
          EXPECT_EQ(runs->stats.document_runs > 0, c.in_runs) << label;
          EXPECT_EQ(whole->stats.document_runs, 0u) << label;
        }
      }
    }
  }
}

// Every element's end, as a plain walk byte by byte finds it: the offset of each comma or closing
// bracket of the array, outside strings and nested brackets.
std::vector<size_t> element_ends(const std::string& doc) {
  std::vector<size_t> ends;
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote never reaches the test for
      // the end of the string.
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    // The depth has already been changed for this character: the array's own closing bracket is
    // seen at 0, and its commas at 1. In [{\"a\":1},2] the ends are 8, the comma, and 10, the
    // bracket.
    if ((c == ',' && depth == 1) || (c == ']' && depth == 0)) ends.push_back(i);
  }
  return ends;
}

TEST(JsonDocumentPieces, CutsFallBetweenElementsWhateverTheStringsHold) {
  // Strings whose quotes, brackets and commas (escaped or not, after runs of backslashes of every
  // length) fall at every offset of the 64-byte blocks the cutting pass looks at.
  std::string doc = "[";
  for (int i = 0; i < 400; ++i) {
    // The padding runs from 0 to 66 characters, more than one 64-byte block, so the special
    // characters after it move across the block borders.
    std::string s(static_cast<size_t>(i % 67), 'a');
    // The first run has 0 to 8 backslashes, always an even number, and one more before the quote
    // makes it odd, so that quote is escaped. The last run has 0, 2 or 4, so the quote added after
    // it really closes the string.
    s += std::string(static_cast<size_t>(2 * (i % 5)), '\\') + "\\\"],{" + std::string(static_cast<size_t>(i % 3) * 2, '\\');
    doc += (i ? "," : "") + std::string(i % 4 == 0 ? " \n" : "") + "{\"s\":\"" + s + "\",\"l\":[[" +
           std::to_string(i) + "],{\"k\":\"[\"}]}";
  }
  doc += "]";
  const std::vector<size_t> ends = element_ends(doc);
  // 399 commas and the closing bracket.
  ASSERT_EQ(ends.size(), 400u);
  ASSERT_EQ(doc[ends.back()], ']');
  // The sizes go from one byte, where every element is a run, through both sides of the 64-byte
  // block, to 1 MiB, which is more than the whole document.
  for (size_t run_bytes : {size_t{1}, size_t{37}, size_t{64}, size_t{500}, size_t{4096}, size_t{1} << 20}) {
    const std::optional<DocumentRuns> cut = cut_document(doc, run_bytes);
    ASSERT_TRUE(cut.has_value()) << run_bytes;
    const std::vector<ElementRun>& runs = cut->runs;
    ASSERT_FALSE(runs.empty());
    // Offset 0 is the opening bracket, which belongs to no run; likewise the last run stops at the
    // closing bracket without including it.
    EXPECT_EQ(runs.front().begin, 1u);
    EXPECT_EQ(runs.back().end, ends.back());
    size_t elements = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
      if (k > 0) {
        // The end of a run is the offset of the comma, so the next begins one past it. No byte but
        // that comma is left out between runs.
        EXPECT_EQ(runs[k].begin, runs[k - 1].end + 1) << run_bytes;
      }
      // Each run ends where an element does, and holds about `run_bytes` (at least one element).
      EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), runs[k].end)) << run_bytes << " run " << k;
      // The last run takes what is left over and may be shorter than asked for.
      if (k + 1 < runs.size()) {
        EXPECT_GE(runs[k].end - runs[k].begin, run_bytes);
      }
      elements += count_elements(std::string_view(doc).substr(runs[k].begin, runs[k].end - runs[k].begin));
    }
    // Counting inside the runs and adding up shows that no element was lost, split or counted
    // twice, at any run size.
    EXPECT_EQ(elements, 400u) << run_bytes;
    if (run_bytes == 1) {
      EXPECT_EQ(runs.size(), 400u);
    }
  }
  // Not one array with something in it: nothing is cut.
  for (const char* bad : {"", "  ", "[]", " [ \n ] ", "{\"a\":1}", "[1,2", "[1,2]x", "[1,\"]", "[{]", "[1}"}) {
    // A run size of 1 is the smallest used here, so these texts are refused for their form and not
    // for being too short to cut.
    EXPECT_FALSE(cut_document(bad, 1).has_value()) << bad;
  }
}

}  // namespace
}  // namespace gw::json
