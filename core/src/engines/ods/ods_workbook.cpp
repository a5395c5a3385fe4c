// Reading an ODS package: the table list from a quick pass over content.xml, then one table at a time
// with the streaming tag lexer of the XLSX reader. A row or a cell is parsed whole inside the window or
// not at all, so a refill in its middle restarts it; cells reach the sink only once complete.
#include "engines/ods/ods_workbook.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "engines/xlsx/number_text.h"
#include "engines/xlsx/xml_chars.h"
#include "engines/xlsx/xml_document.h"
#include "engines/xlsx/xml_lexer.h"
#include "base/zip/entry_reader.h"
#include "util/run_context.h"

namespace gw::ods {
namespace {

using xlsx::xml::Lex;
using xlsx::xml::Tag;
using xlsx::xml::TagKind;

// A package's sheets all live in this one part, so load() scans it once for the table list and
// read_sheet() reads it again from the start for each sheet.
constexpr std::string_view kContentPart = "content.xml";
// cell() checks rows and columns against these bounds only when a cell has a value, so empty
// filler repeated far past them is accepted. They also keep the uint32_t casts before on_cell()
// from losing bits.
constexpr uint64_t kMaxRows = 1ull << 24;  // the largest sheets spreadsheet programs write
constexpr uint64_t kMaxCols = 1ull << 14;
// Limits a single run to 1,048,576 spaces. Without it a few bytes of markup could ask
// inline_mark() to append a string of almost any length.
constexpr uint64_t kMaxSpaces = 1u << 20;  // one <text:s text:c="..."/>

Error ods_error(const std::string& what) { return make_error("ODS: " + what); }

// A repeat count: absent, malformed or 0 counts as 1; huge values saturate.
uint64_t repeat_count(std::string_view raw) {
  // An absent attribute reaches this as a view with null data, so callers can pass the result of a
  // lookup without testing it first.
  if (raw.data() == nullptr || raw.empty()) return 1;
  uint64_t v = 0;
  for (char c : raw) {
    // The subtraction is unsigned, so a character below '0' wraps to a huge number and one test
    // rejects everything that is not a digit.
    const unsigned d = static_cast<unsigned char>(c) - '0';
    if (d > 9) return 1;
    // The division tests for overflow before the multiplication happens. Once v is at the maximum
    // it stays there for every further digit, so a long count cannot wrap round to a small one.
    v = v > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : v * 10 + d;
  }
  return v == 0 ? 1 : v;
}

// Row and column positions advance through this, so a saturated repeat count leaves them at the
// maximum, where the limit checks still catch a later value, instead of wrapping to the top of the
// sheet.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first occurrence of `needle` (at least 2 bytes) in [p, end), or null: 16 candidate positions at a
// time are filtered by the needle's first and last bytes, and only those are compared whole.
const char* find_text(const char* p, const char* end, std::string_view needle) {
  // The two-byte minimum matters: the vector loop compares the first and last bytes separately and
  // passes n - 2 to memcmp, which would wrap for a one-byte needle.
  const size_t n = needle.size();
  if (static_cast<size_t>(end - p) < n) return nullptr;
  const char* last_start = end - n;
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  // The second load reads 16 bytes from p + n - 1, so its last byte is p + n + 14. The condition p
  // + 15 <= last_start keeps that byte before end; the positions left over go to the scalar loop.
  for (; p + 15 <= last_start; p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    // Set bits are taken lowest first, so the earliest match in the block is returned. Clearing
    // the lowest bit moves on to the next candidate.
    while (mask != 0) {
      const int bit = __builtin_ctz(mask);
      if (std::memcmp(p + bit + 1, needle.data() + 1, n - 2) == 0) return p + bit;
      mask &= mask - 1;
    }
  }
  for (; p <= last_start; ++p) {
    if (std::memcmp(p, needle.data(), n) == 0) return p;
  }
  return nullptr;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of its year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The adjustment by 399 makes the division round down for
  // negative years, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits at `at`, with no sign or space allowed. The length is tested
// first, so callers may ask past the end of a short string; `out` may hold a partial value after a
// failure.
bool digits(std::string_view s, size_t at, size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return false;
    out = out * 10 + d;
  }
  return true;
}

}  // namespace

bool parse_date_value(std::string_view s, double& days) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The order of the tests matters: the size check stands before s[4] and s[7] are read, and each
  // digits() call checks its own range.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  size_t i = 10;
  int64_t micros = 0;  // of the day, counted exactly from the text
  if (s.size() > 10 && s[10] == 'T') {
    if (s.size() < 19 || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, sec) || h > 24 || mi > 59 || sec > 60) {
      return false;
    }
    i = 19;
    int64_t frac = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      const size_t start = i;
      // The scale is the worth of the next digit in microseconds, from 100000 down to 1 and then
      // 0. For ".1234567" six digits give 123456, and the seventh, being at least 5, rounds it to
      // 123457.
      int64_t scale = 100000;
      bool round_up = false;
      // Digits past the seventh change nothing but are still consumed, so that what follows the
      // fraction can be recognised as a zone.
      for (; i < s.size() && static_cast<unsigned>(s[i] - '0') <= 9; ++i) {
        const int64_t dg = s[i] - '0';
        if (scale > 0) {
          frac += dg * scale;
          scale /= 10;
        } else if (i - start == 6) {
          round_up = dg >= 5;  // the seventh digit rounds to the nearest microsecond
        }
      }
      if (i == start) return false;
      // Rounding ".9999999" up gives a full 1,000,000 microseconds, which simply carries into the
      // seconds when the sum is formed.
      if (round_up) ++frac;
    }
    micros = ((int64_t{h} * 60 + mi) * 60 + sec) * 1'000'000 + frac;
  }
  // A zone (Z or an offset) as written by programs that store UTC: the written wall-clock time is the
  // value, as spreadsheet programs show it.
  if (i < s.size()) {
    const std::string_view zone = s.substr(i);
    const bool offset = zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
                        static_cast<unsigned>(zone[1] - '0') <= 9 && static_cast<unsigned>(zone[2] - '0') <= 9 &&
                        static_cast<unsigned>(zone[4] - '0') <= 9 && static_cast<unsigned>(zone[5] - '0') <= 9;
    if (zone != "Z" && !offset) return false;
  }
  // The offset 25569 moves the epoch from 1970-01-01 to 1899-12-30. For "1970-01-02T06:00:00" the
  // day is 25570 and the time adds 0.25, giving 25570.25.
  const int64_t day = days_from_civil(y, mo, d) + 25569;  // days since 1899-12-30
  days = static_cast<double>(day) + static_cast<double>(micros) / 86'400'000'000.0;
  return true;
}

// Reads an ISO 8601 duration as a fraction of days by summing its parts in seconds. "-P1DT6H"
// gives 86400 + 21600 = 108000 seconds and so -1.25 days. `days` is written only on success.
bool parse_time_value(std::string_view s, double& days) {
  size_t i = 0;
  const bool neg = i < s.size() && s[i] == '-';
  if (neg) ++i;
  if (i >= s.size() || s[i] != 'P') return false;
  ++i;
  double total = 0;  // seconds
  // `in_time` tells the two meanings of M apart: minutes after the T are accepted, months before
  // it are refused. `any` rejects texts such as "P" or "PT" that name no amount.
  bool in_time = false, any = false;
  while (i < s.size()) {
    if (s[i] == 'T') {
      if (in_time) return false;
      in_time = true;
      ++i;
      continue;
    }
    double v = 0;
    const size_t start = i;
    while (i < s.size() && static_cast<unsigned>(s[i] - '0') <= 9) v = v * 10 + (s[i++] - '0');
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      double scale = 0.1;
      for (++i; i < s.size() && static_cast<unsigned>(s[i] - '0') <= 9; ++i, scale /= 10) v += (s[i] - '0') * scale;
    }
    // A unit needs a number before it, and a number needs a unit after it, so "PT5" and "PTS" both
    // fail.
    if (i == start || i >= s.size()) return false;
    const char unit = s[i++];
    any = true;
    if (!in_time && unit == 'D') {
      total += v * 86400;
    } else if (in_time && unit == 'H') {
      total += v * 3600;
    } else if (in_time && unit == 'M') {
      total += v * 60;
    } else if (in_time && unit == 'S') {
      total += v;
    } else {
      return false;  // years, months and weeks have no fixed length
    }
  }
  if (!any) return false;
  days = (neg ? -total : total) / 86400.0;
  return true;
}

namespace {

// A sliding window over a source without the character check of the XML window: the table list looks
// only at start tags and checks the table names it keeps; reading a sheet checks every byte it reads.
class RawWindow {
 public:
  // The chunk is raised to at least 64 bytes, so the space more() leaves for a read is never zero.
  RawWindow(xlsx::ByteSource& src, size_t max_item_bytes, size_t chunk_bytes)
      : src_(src), max_item_(max_item_bytes), chunk_(std::max<size_t>(chunk_bytes, 64)), buf_(chunk_) {}

  const char* pos() const { return buf_.data() + pos_; }
  const char* end() const { return buf_.data() + end_; }
  // The position is kept as an index because more() moves and may reallocate the buffer. Pointers
  // taken from pos() or end(), and views into a tag read from them, are invalid after more().
  void advance_to(const char* p) { pos_ = static_cast<size_t>(p - buf_.data()); }
  // The offset counts from the first byte of the source, whatever has been dropped from the buffer
  // since. list_tables() stores it as the place of a table.
  uint64_t offset_of(const char* p) const { return base_ + static_cast<uint64_t>(p - buf_.data()); }

  // Keeps [pos, end) and appends more bytes; false at the end of the source.
  Result<bool> more() {
    if (eof_) return false;
    // Whatever the caller has not passed with advance_to() counts as one unfinished item. The
    // caller must therefore move on before refilling, or ordinary content would build up to the
    // item limit.
    const size_t keep = end_ - pos_;
    if (keep > max_item_) {
      return make_error("an XML element is longer than the limit of " + std::to_string(max_item_) + " bytes");
    }
    std::memmove(buf_.data(), buf_.data() + pos_, keep);
    base_ += pos_;
    pos_ = 0;
    end_ = keep;
    // Growing when less than half a chunk is free keeps reads from becoming tiny and guarantees a
    // non-empty destination. With no room, a read of zero bytes would be taken for the end of the
    // source.
    if (buf_.size() - keep < chunk_ / 2) buf_.resize(std::max(buf_.size() * 2, keep + chunk_));
    GW_ASSIGN_OR_RETURN(size_t n, src_.read(buf_.data() + end_, buf_.size() - end_));
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += n;
    return true;
  }

 private:
  xlsx::ByteSource& src_;
  size_t max_item_;
  size_t chunk_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t base_ = 0;
  bool eof_ = false;
};

}  // namespace

// Walks the start tags and records each table's name and the offset of its '<', in document order.
// After a table's start tag it searches only for the matching end tag text, so rows and cells are
// never lexed here.
Result<std::vector<TableEntry>> list_tables(xlsx::ByteSource& src, std::string_view part, const OdsOptions& options) {
  RawWindow w(src, options.max_item_bytes, options.chunk_bytes);
  std::vector<TableEntry> tables;
  std::string err;
  Tag tag;
  bool saw_root = false;
  auto fail = [&](const std::string& what, const char* at) {
    return make_error(std::string(part) + ": " + what + " (at byte " + std::to_string(w.offset_of(at)) + ")");
  };
  // The end tag of the table being passed over: its rows need no look, only where it ends.
  std::string skip_to;
  for (;;) {
    const char* end = w.end();
    if (!skip_to.empty()) {
      if (const char* hit = find_text(w.pos(), end, skip_to)) {
        w.advance_to(hit + skip_to.size());
        skip_to.clear();
        continue;
      }
      // Keep what may be the start of the end tag cut by the refill.
      w.advance_to(end - std::min(static_cast<size_t>(end - w.pos()), skip_to.size() - 1));
      GW_ASSIGN_OR_RETURN(bool got, w.more());
      if (!got) break;  // a table without its end: reading that sheet reports it
      continue;
    }
    const void* lt = std::memchr(w.pos(), '<', static_cast<size_t>(end - w.pos()));
    Lex r = Lex::NeedMore;
    if (lt != nullptr) {
      const char* p = static_cast<const char*>(lt);
      w.advance_to(p);
      if (end - p >= 2) {
        // End tags are not checked in this pass. Moving past "</" is enough, since the next search
        // for '<' then finds the following tag.
        if (p[1] == '/') {
          w.advance_to(p + 2);
          continue;
        }
        // Comments, declarations and processing instructions are lexed whole, because a '<' inside
        // one would otherwise be taken for a tag. One cut by the window leaves r at NeedMore and
        // is tried again after the refill.
        if (p[1] == '!' || p[1] == '?') {
          r = xlsx::xml::lex_tag(p, end, tag, err);
          if (r == Lex::Ok) {
            w.advance_to(p);
            continue;
          }
        } else {
          const char* q = p + 1;
          while (q < end && !xlsx::xml::is_name_end(*q)) ++q;
          // A name that touches the end of the window may be incomplete, so it is not judged yet:
          // "table" could still turn out to be "table-row".
          if (q < end) {
            const std::string_view local = xlsx::xml::local_part(std::string_view(p + 1, static_cast<size_t>(q - p - 1)));
            if (!saw_root) {
              if (local != "document-content") return fail("not an OpenDocument content document", p);
              saw_root = true;
            }
            // For other elements only the name is passed. The attributes need no lexing, because
            // well-formed XML has no bare '<' in an attribute value.
            if (local != "table") {
              w.advance_to(q);
              continue;
            }
            // Lexing moves a copy, so p still points at the '<' for the recorded offset and for
            // error positions.
            const char* t = p;
            r = xlsx::xml::lex_tag(t, end, tag, err);
            if (r == Lex::Ok) {
              GW_ASSIGN_OR_RETURN(std::string name, xlsx::attr_text(tag.attr("name", true)));
              if (const auto check = xlsx::check_xml_chars(name); check.good != name.size()) {
                return fail("not well-formed XML: " + xlsx::xml_chars_fault_text(std::string_view(name).substr(check.good)), p);
              }
              tables.push_back({std::move(name), w.offset_of(p)});
              // The end tag is built from the name as written, prefix included, so any namespace
              // prefix works. An empty-element table has no end tag, and setting skip_to for it
              // would swallow the next table.
              if (tag.kind == TagKind::Start) skip_to = "</" + std::string(p + 1, static_cast<size_t>(q - p - 1)) + ">";
              w.advance_to(t);
              continue;
            }
          }
        }
      }
    } else {
      w.advance_to(end);
    }
    if (r == Lex::Error) return fail(err, w.pos());
    GW_ASSIGN_OR_RETURN(bool got, w.more());
    if (!got) {
      // Bytes still unread here are the start of a tag that never ended. Plain text after the last
      // tag has already been passed, so it does not count as an error.
      if (w.pos() != w.end()) return fail("unexpected end of document", w.pos());
      break;
    }
  }
  if (!saw_root) return make_error(std::string(part) + ": not an OpenDocument content document");
  return tables;
}

namespace {

// One table's rows and cells.
class TableScan {
 public:
  TableScan(std::string_view part, wb::SheetCellSink& sink, const OdsOptions& options)
      : part_(part), sink_(sink), opt_(options) {}

  // The source must begin at the table's start tag, apart from text or comments. Each turn hands
  // item() a copy of the position and commits it only on Ok, so NeedMore repeats the same item
  // after a refill. Reading stops at the table's end tag, and the rest of the part is left unread.
  Status run(xlsx::ByteSource& src) {
    xlsx::XmlWindow w(src, part_, opt_.max_item_bytes, opt_.chunk_bytes);
    for (;;) {
      const char* end = w.end();
      const void* lt = std::memchr(w.pos(), '<', static_cast<size_t>(end - w.pos()));
      Lex r = Lex::NeedMore;
      if (lt != nullptr) {
        const char* p = static_cast<const char*>(lt);
        w.advance_to(p);
        r = item(p, end);
        if (r == Lex::Ok) {
          w.advance_to(p);
          if (done_) return Status::success();
          continue;
        }
        if (r == Lex::Error) return fail_at(w.offset_of(w.pos()));
      } else {
        w.advance_to(end);  // character data between elements
      }
      GW_ASSIGN_OR_RETURN(bool got, w.more());
      if (!got) return make_error(std::string(part_) + ": unexpected end of document inside a table");
    }
  }

 private:
  struct Held {  // a cell of a repeated row, kept until the row ends
    uint64_t col;
    wb::SourceCell cell;
    size_t text_at, text_len;
  };

  Error fail_at(uint64_t offset) const {
    return make_error(std::string(part_) + ": " + err_ + " (at byte " + std::to_string(offset) + ")");
  }
  // Stores the message and returns Error, so parsing steps can fail in one expression; run() adds
  // the part and the byte position.
  Lex fail(std::string what) {
    err_ = std::move(what);
    return Lex::Error;
  }

  // Handles one tag, or one whole cell. State may change only after everything it needs has been
  // lexed, because NeedMore makes run() call this again from the same start.
  Lex item(const char*& p, const char* end) {
    Tag& tag = tag_;
    Lex r = xlsx::xml::lex_tag(p, end, tag, err_);
    if (r != Lex::Ok) return r;
    if (depth_ == 0) {
      if (tag.kind == TagKind::Other) return Lex::Ok;
      if (!tag.is("table") || tag.kind == TagKind::End) return fail("a table was expected");
      if (tag.kind == TagKind::Empty) {
        done_ = true;
      } else {
        depth_ = 1;
      }
      return Lex::Ok;
    }
    switch (tag.kind) {
      case TagKind::Start:
        // A cell is consumed through its own end tag, so it returns before depth_ is raised.
        // Raising it would leave the count one too high and the end of the table would be missed.
        if (tag.is("table-cell") || tag.is("covered-table-cell")) return cell(tag, p, end, true);
        if (tag.is("table-row")) {
          if (in_row_) return fail("a row inside a row");
          begin_row(tag);
        }
        if (++depth_ > opt_.max_depth) return fail("elements nested too deeply");
        return Lex::Ok;
      case TagKind::Empty:
        if (tag.is("table-cell") || tag.is("covered-table-cell")) return cell(tag, p, end, false);
        if (tag.is("table-row")) {
          if (in_row_) return fail("a row inside a row");
          begin_row(tag);
          return end_row();
        }
        return Lex::Ok;
      case TagKind::End:
        // The depth counts the table itself as 1, so reaching 0 means its own end tag. Groups and
        // header rows around rows only raise and lower it.
        if (--depth_ == 0) {
          done_ = true;
          return Lex::Ok;
        }
        if (tag.is("table-row") && in_row_) return end_row();
        return Lex::Ok;
      case TagKind::Other:
        return Lex::Ok;
    }
    return Lex::Ok;
  }

  // Clearing the held cells here is what ties them to one row. The repeat count is at least 1,
  // which cell() relies on when it divides by it.
  void begin_row(const Tag& tag) {
    in_row_ = true;
    col_ = 0;
    row_repeat_ = repeat_count(attr_of(tag, "number-rows-repeated"));
    held_.clear();
    held_text_.clear();
  }

  // Cells of an unrepeated row have already gone to the sink, so held_ is non-empty only for a
  // repeated row with values. A filler row repeated a million times costs one addition.
  Lex end_row() {
    if (!held_.empty()) {
      for (uint64_t k = 0; k < row_repeat_; ++k) {
        for (const Held& h : held_) {
          wb::SourceCell c = h.cell;
          // Text views are made only now, because held_text_ may have moved each time a later cell
          // was appended to it.
          c.text = std::string_view(held_text_).substr(h.text_at, h.text_len);
          sink_.on_cell(static_cast<uint32_t>(row_ + k), static_cast<uint32_t>(h.col), c);
        }
      }
    }
    row_ = sat_add(row_, row_repeat_);
    in_row_ = false;
    return Lex::Ok;
  }

  // The raw value of an attribute by its local name (any prefix but calcext's).
  static std::string_view attr_of(const Tag& tag, std::string_view local) {
    // The name must equal `local` or end in ':' followed by it. Looking for "c" therefore accepts
    // "text:c" but not "text:abc", where the byte before the match is not a colon.
    for (int i = 0; i < tag.n_attrs; ++i) {
      const std::string_view q = tag.attrs[i].name();
      if (q.size() < local.size() || q.compare(q.size() - local.size(), local.size(), local) != 0) continue;
      if (q.size() == local.size()) return tag.attrs[i].raw();
      if (q[q.size() - local.size() - 1] != ':') continue;
      if (q.substr(0, q.size() - local.size() - 1) == "calcext") continue;
      return tag.attrs[i].raw();
    }
    return {};
  }

  // The attributes a cell's value needs, found in one pass; each the first of its local name (the
  // value type of the calcext extension kept apart). Views with null data when absent.
  struct CellAttrs {
    std::string_view repeat, type, calc_type, value, date_value, time_value, boolean_value, string_value;
  };
  static CellAttrs cell_attrs(const Tag& tag) {
    CellAttrs a;
    auto take = [](std::string_view& slot, std::string_view raw) {
      // Null data marks a slot as unfilled, so a second attribute with the same local name does
      // not replace the first.
      if (slot.data() == nullptr) slot = raw;
    };
    for (int i = 0; i < tag.n_attrs; ++i) {
      const std::string_view q = tag.attrs[i].name();
      const size_t colon = q.find(':');
      const std::string_view local = colon == std::string_view::npos ? q : q.substr(colon + 1);
      const std::string_view raw = tag.attrs[i].raw();
      // The length selects the few names worth comparing, since this runs for every cell. A new
      // attribute must go under the case for the length of its local name, without the prefix.
      switch (local.size()) {
        case 5:
          if (local == "value") take(a.value, raw);
          break;
        case 10:
          if (local == "value-type") {
            take(colon != std::string_view::npos && q.substr(0, colon) == "calcext" ? a.calc_type : a.type, raw);
          } else if (local == "date-value") {
            take(a.date_value, raw);
          } else if (local == "time-value") {
            take(a.time_value, raw);
          }
          break;
        case 12:
          if (local == "string-value") take(a.string_value, raw);
          break;
        case 13:
          if (local == "boolean-value") take(a.boolean_value, raw);
          break;
        case 23:
          if (local == "number-columns-repeated") take(a.repeat, raw);
          break;
        default:
          break;
      }
    }
    return a;
  }

  // A cell: its start tag was just read (`open`: it has content to read through its end tag).
  Lex cell(const Tag& start, const char*& p, const char* end, bool open) {
    const CellAttrs a = cell_attrs(start);
    const uint64_t repeat = repeat_count(a.repeat);
    const std::string_view type = a.type;
    const bool is_error = a.calc_type == "error";
    const bool numeric = type == "float" || type == "percentage" || type == "currency";
    double number = 0;
    // A number that does not parse falls back to the text shown.
    const bool number_ok = numeric && xlsx::parse_number(a.value, number) == xlsx::NumberText::Ok;
    // Text is gathered only where it can become the value. A number that parses, a date, a time or
    // a boolean takes its value from attributes, so its content is merely passed over.
    const bool wants_text = is_error || type.empty() || type == "string" || (numeric && !number_ok);
    value_raw_ = {};
    if (type == "date") {
      value_raw_ = a.date_value;
    } else if (type == "time") {
      value_raw_ = a.time_value;
    } else if (type == "boolean") {
      value_raw_ = a.boolean_value;
    }
    const std::string_view string_value = type == "string" ? a.string_value : std::string_view();
    // This also discards what an earlier, interrupted attempt at the same cell had gathered;
    // otherwise that text would appear twice.
    text_.clear();
    int paragraphs = 0;
    if (open && !plain_content(p, end, wants_text, paragraphs)) {
      Lex r = wants_text ? content(p, end, paragraphs) : xlsx::xml::skip_element(p, end, err_);
      if (r != Lex::Ok) return r;
    }
    if (!in_row_) return fail("a cell outside a row");

    wb::SourceCell value;
    bool has_value = true;
    double d = 0;
    // The error test comes first because an error cell may also carry an ordinary value type.
    // Without any shown text it falls through to the branches for that type.
    if (is_error && paragraphs > 0) {
      value = wb::SourceCell::of_text(text_, CellKind::Error);
    } else if (numeric) {
      if (number_ok) {
        value = wb::SourceCell::of_number(number);
      } else if (paragraphs > 0) {
        value = wb::SourceCell::of_text(text_);
      } else {
        has_value = false;
      }
    } else if (type == "date" || type == "time") {
      if (!decode_attr(value_raw_)) return Lex::Error;
      if (type == "date" ? parse_date_value(attr_text_, d) : parse_time_value(attr_text_, d)) {
        value = wb::SourceCell::of_datetime_days(d);
      } else {
        // A date or duration the parsers refuse, such as "P1M", is kept as its written text with a
        // kind that tells what it was meant to be.
        text_ = attr_text_;
        value = wb::SourceCell::of_text(text_, type == "date" ? CellKind::DateTimeIso : CellKind::DurationIso);
      }
    } else if (type == "boolean") {
      // The comparison is exact, so every other spelling, and a missing attribute, gives false.
      value = wb::SourceCell::of_bool(value_raw_ == "true" || value_raw_ == "1");
    } else if (type == "string" && string_value.data() != nullptr) {
      if (!decode_attr(string_value)) return Lex::Error;
      text_ = attr_text_;
      value = wb::SourceCell::of_text(text_);
    } else if (type == "string" || paragraphs > 0) {
      // A string cell without paragraphs still becomes an empty text value, while an untyped cell
      // without paragraphs has no value at all.
      value = wb::SourceCell::of_text(text_);
    } else {
      has_value = false;
    }

    if (has_value) {
      // The tests run in this order so that kMaxCols - col_ cannot wrap. At column index 16380 a
      // repeat of 4 just fits and 5 fails.
      if (row_ >= kMaxRows || col_ >= kMaxCols || repeat > kMaxCols - col_) {
        return fail("a cell outside the sheet limits (row " + std::to_string(row_ + 1) + ", column " +
                    std::to_string(col_ + 1) + ")");
      }
      // Repeats multiply: a repeated cell in a repeated row stands for repeat x rows cells.
      const uint64_t copies = repeat > opt_.max_cells_per_sheet / row_repeat_ + 1 ? opt_.max_cells_per_sheet + 1
                                                                                 : repeat * row_repeat_;
      // The division above avoids an overflowing product. With a limit of 1000 and 300 rows,
      // repeats above 4 are set to 1001 copies, 4 gives 1200 and both fail, while 3 gives 900 and
      // passes if enough of the limit is left.
      if (copies > opt_.max_cells_per_sheet - std::min(cells_, opt_.max_cells_per_sheet)) {
        return fail("more than the limit of " + std::to_string(opt_.max_cells_per_sheet) + " cells in one sheet");
      }
      // This must follow the cell limit check, which has already refused a row count above that
      // limit. Adding a saturated count to row_ first could wrap and pass.
      if (row_repeat_ > 1 && row_ + row_repeat_ > kMaxRows) {
        return fail("a cell outside the sheet limits (rows " + std::to_string(row_ + 1) + " and on repeated " +
                    std::to_string(row_repeat_) + " times)");
      }
      cells_ += copies;
      for (uint64_t k = 0; k < repeat; ++k) {
        if (row_repeat_ == 1) {
          sink_.on_cell(static_cast<uint32_t>(row_), static_cast<uint32_t>(col_ + k), value);
        } else {
          // The text is copied because text_ is reused by the next cell, and its offset is taken
          // before the append. An offset stays valid when held_text_ grows, which a view would
          // not.
          Held h{col_ + k, value, held_text_.size(), value.text.size()};
          work_.add(value.text.size());
          held_text_.append(value.text);
          h.cell.text = {};
          held_.push_back(h);
        }
      }
    }
    // Cells without a value advance the column too, so gaps keep the following cells in place.
    col_ = sat_add(col_, repeat);
    return Lex::Ok;
  }

  // An absent attribute leaves attr_text_ empty and counts as success; false means only that
  // decoding failed, with the reason in err_.
  bool decode_attr(std::string_view raw) {
    attr_text_.clear();
    if (raw.data() == nullptr) return true;
    return xlsx::append_decoded(raw, xlsx::TextKind::Attribute, attr_text_, err_);
  }

  // The content of a cell through its end tag: paragraphs joined by line feeds, other elements
  // (annotations, drawings) passed over.
  Lex content(const char*& p, const char* end, int& paragraphs) {
    Tag tag;
    for (;;) {
      const void* lt = std::memchr(p, '<', static_cast<size_t>(end - p));
      if (lt == nullptr) return Lex::NeedMore;
      p = static_cast<const char*>(lt);
      Lex r = xlsx::xml::lex_tag(p, end, tag, err_);
      if (r != Lex::Ok) return r;
      switch (tag.kind) {
        // Every nested element is consumed through its own end tag, so the first end tag seen here
        // belongs to the cell.
        case TagKind::End:
          return Lex::Ok;
        case TagKind::Start:
          if (tag.is("p") || tag.is("h")) {
            // The count, not the text, decides on the line feed, so empty paragraphs survive: "a",
            // an empty one and "b" give "a\n\nb".
            if (paragraphs++ > 0) text_.push_back('\n');
            r = paragraph(p, end, 1);
          } else {
            r = xlsx::xml::skip_element(p, end, err_);
          }
          if (r != Lex::Ok) return r;
          break;
        case TagKind::Empty:
          if (tag.is("p") || tag.is("h")) {
            if (paragraphs++ > 0) text_.push_back('\n');
          }
          break;
        case TagKind::Other:
          break;
      }
    }
  }

  // Paragraph text through the end tag of the element just opened: white space collapsed as the
  // format asks, <text:s>, <text:tab> and <text:line-break> expanded, spans and fields read through,
  // notes and annotations left out.
  Lex paragraph(const char*& p, const char* end, int depth) {
    if (depth > opt_.max_depth) return fail("elements nested too deeply");
    Tag tag;
    for (;;) {
      const void* ltv = std::memchr(p, '<', static_cast<size_t>(end - p));
      if (ltv == nullptr) return Lex::NeedMore;
      const char* lt = static_cast<const char*>(ltv);
      // Text is appended before the next tag is known to be complete. That is harmless, because
      // NeedMore goes up to run() and the cell starts over with text_ cleared.
      if (lt > p && !append_text(std::string_view(p, static_cast<size_t>(lt - p)))) return Lex::Error;
      p = lt;
      // CDATA content is appended as it stands, since '&' and '<' have no special meaning there.
      // It waits for the closing "]]>" to be in the window.
      if (end - p >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
        const char* close = xlsx::xml::find_seq(p + 9, end, "]]>");
        if (close == nullptr) return Lex::NeedMore;
        text_.append(p + 9, static_cast<size_t>(close - (p + 9)));
        p = close + 3;
        continue;
      }
      Lex r = xlsx::xml::lex_tag(p, end, tag, err_);
      if (r != Lex::Ok) return r;
      switch (tag.kind) {
        case TagKind::End:
          return Lex::Ok;
        case TagKind::Empty:
          if (!inline_mark(tag)) return Lex::Error;
          break;
        case TagKind::Start:
          if (tag.is("note") || tag.is("annotation") || tag.is("ruby-text")) {
            r = xlsx::xml::skip_element(p, end, err_);
          } else {
            // A mark may also be written with separate start and end tags. It is expanded at the
            // start tag, and the recursive call then reads through its end.
            if (!inline_mark(tag)) return Lex::Error;
            r = paragraph(p, end, depth + 1);
          }
          if (r != Lex::Ok) return r;
          break;
        case TagKind::Other:
          break;
      }
    }
  }

  bool inline_mark(const Tag& tag) {
    if (tag.is("s")) {
      // Without a count attribute the element stands for one space.
      const uint64_t n = repeat_count(attr_of(tag, "c"));
      if (n > kMaxSpaces) {
        err_ = "a run of " + std::to_string(n) + " spaces is longer than the limit";
        return false;
      }
      // Each run is bounded, but a cell may hold many: the expanded text counts against the run.
      work_.add(n);
      text_.append(n, ' ');
    } else if (tag.is("tab")) {
      text_.push_back('\t');
    } else if (tag.is("line-break")) {
      text_.push_back('\n');
    }
    return true;
  }

  // The content most cells have, "<text:p>shown text</text:p></table:table-cell>", read without the
  // general lexer; false (nothing consumed) for any other content, which the general path then reads.
  bool plain_content(const char*& p, const char* end, bool wants_text, int& paragraphs) {
    static constexpr std::string_view kOpen = "<text:p>";
    static constexpr std::string_view kClose = "</text:p></table:table-cell>";
    if (static_cast<size_t>(end - p) < kOpen.size() || std::memcmp(p, kOpen.data(), kOpen.size()) != 0) return false;
    const char* t = p + kOpen.size();
    const void* lt = std::memchr(t, '<', static_cast<size_t>(end - t));
    if (lt == nullptr) return false;
    const char* close = static_cast<const char*>(lt);
    if (static_cast<size_t>(end - close) < kClose.size() || std::memcmp(close, kClose.data(), kClose.size()) != 0) {
      return false;
    }
    if (wants_text && !append_text(std::string_view(t, static_cast<size_t>(close - t)))) {
      text_.clear();
      return false;  // the general path reports the bad reference
    }
    // Set even when the text was not wanted; p moves only here, after every test has passed.
    paragraphs = 1;
    p = close + kClose.size();
    return true;
  }

  // Character data: references decoded, each run of white space one space, none after a space.
  bool append_text(std::string_view raw) {
    std::string_view text = raw;
    // Text that needs no decoding is used straight from the window. Otherwise `text` views
    // scratch_, which must stay unchanged until the loop ends.
    if (!xlsx::text_is_literal(raw, xlsx::TextKind::Plain)) {
      scratch_.clear();
      if (!xlsx::append_decoded(raw, xlsx::TextKind::Plain, scratch_, err_)) return false;
      text = scratch_;
    }
    size_t i = 0;
    while (i < text.size()) {
      size_t j = i;
      while (j < text.size() && !is_xml_space(text[j])) ++j;
      text_.append(text.data() + i, j - i);
      if (j == text.size()) break;
      // The last character is looked up in text_, not in this piece, so collapsing works across
      // element borders: "a " followed by a span with " b" gives "a b".
      if (text_.empty() || text_.back() != ' ') text_.push_back(' ');
      while (j < text.size() && is_xml_space(text[j])) ++j;
      i = j;
    }
    return true;
  }

  std::string_view part_;
  wb::SheetCellSink& sink_;
  const OdsOptions& opt_;
  std::string err_;
  Tag tag_;
  // Open elements, the table included; 0 means that the table's start tag has not been read yet.
  int depth_ = 0;
  bool done_ = false;
  bool in_row_ = false;
  // Zero-based position of the next cell, the current row's repeat count, and the cells emitted or
  // held so far with all repeats counted.
  uint64_t row_ = 0, col_ = 0, row_repeat_ = 1, cells_ = 0;
  std::vector<Held> held_;
  std::string held_text_;
  WorkMeter work_;
  std::string text_, scratch_, attr_text_;
  std::string_view value_raw_;
};

// Serves a source from a given offset on: the bytes before it are read and dropped unparsed.
class SkippingSource final : public xlsx::ByteSource {
 public:
  SkippingSource(xlsx::ByteSource& inner, uint64_t skip) : inner_(inner), skip_(skip) {}
  Result<size_t> read(char* dst, size_t cap) override {
    // The caller's buffer serves as scratch space for the dropped bytes. With 100000 bytes to skip
    // and a capacity of 65536, two full reads take 65536 and 34464, and the third returns the
    // first wanted bytes.
    while (skip_ > 0) {
      GW_ASSIGN_OR_RETURN(size_t n, inner_.read(dst, static_cast<size_t>(std::min<uint64_t>(cap, skip_))));
      // A source that ends inside the skipped part is reported as an ordinary end, which the table
      // scan then turns into its own error.
      if (n == 0) return size_t{0};
      skip_ -= n;
    }
    return inner_.read(dst, cap);
  }

 private:
  xlsx::ByteSource& inner_;
  uint64_t skip_;
};

}  // namespace

// Each call builds a new scanner, so no row, depth or text state carries over from one sheet to
// the next.
Status scan_table(xlsx::ByteSource& src, std::string_view part, wb::SheetCellSink& sink, const OdsOptions& options) {
  TableScan scan(part, sink, options);
  return scan.run(src);
}

Result<std::shared_ptr<const OdsWorkbook>> OdsWorkbook::open(std::shared_ptr<const zip::RandomAccessInput> input,
                                                             const OdsOptions& options) {
  // The object stays mutable only until load() succeeds and is then handed out as const. A failed
  // load drops it, so callers never see a half-filled workbook.
  std::shared_ptr<OdsWorkbook> wb(new OdsWorkbook());
  GW_RETURN_IF_ERROR(wb->load(std::move(input), options));
  return std::shared_ptr<const OdsWorkbook>(std::move(wb));
}

Status OdsWorkbook::load(std::shared_ptr<const zip::RandomAccessInput> input, const OdsOptions& options) {
  options_ = options;
  GW_ASSIGN_OR_RETURN(archive_, zip::ZipArchive::open(std::move(input), options.zip));
  // The mimetype entry is optional, but when present it must name a spreadsheet.
  if (auto mt = archive_->find("mimetype")) {
    GW_ASSIGN_OR_RETURN(std::string type, zip::read_entry(archive_, *mt, 4096));
    while (!type.empty() && is_xml_space(type.back())) type.pop_back();
    // This tests a prefix, so longer types such as the spreadsheet template type are accepted too.
    if (type.rfind("application/vnd.oasis.opendocument.spreadsheet", 0) != 0) {
      return ods_error("not a spreadsheet document (mimetype '" + type.substr(0, 100) + "')");
    }
  }
  auto content = archive_->find(kContentPart);
  if (!content) return ods_error("not an ODS workbook: the package has no content.xml");
  content_ = *content;
  GW_ASSIGN_OR_RETURN(auto reader, zip::EntryReader::open(archive_, content_));
  xlsx::EntrySource src(std::move(reader));
  auto tables = list_tables(src, kContentPart, options_);
  if (!tables.ok()) return tables.error().wrap("ODS");
  tables_ = std::move(tables).value();
  names_.reserve(tables_.size());
  // Names are added in table order, so an index into names_ is also the index read_sheet()
  // expects.
  for (const auto& t : tables_) names_.push_back(t.name);
  return Status::success();
}

// Opens a new reader for each call and starts again at the first byte of content.xml, so a later
// sheet also pays for the bytes before it.
Status OdsWorkbook::read_sheet(size_t index, wb::SheetCellSink& sink) const {
  if (index >= tables_.size()) return ods_error("no sheet with index " + std::to_string(index));
  GW_ASSIGN_OR_RETURN(auto reader, zip::EntryReader::open(archive_, content_));
  xlsx::EntrySource entry(std::move(reader));
  // The offset counts decompressed bytes of the same entry that list_tables() read, so the first
  // byte served is the '<' of the table's start tag, as scan_table() needs.
  SkippingSource src(entry, tables_[index].offset);
  Status st = scan_table(src, kContentPart, sink, options_);
  if (!st.ok()) return st.error().wrap("ODS: sheet '" + tables_[index].name + "'");
  return Status::success();
}

}  // namespace gw::ods
