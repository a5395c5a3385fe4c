// The worksheet scanner: phases before, inside and after <sheetData>, cell parsing and value
// conversion. Every item is parsed whole inside the window or not at all, so a refill in the middle
// of an item simply restarts it; a cell reaches the sink only once it is complete.
#include "engines/xlsx/sheet_scanner.h"

#include <emmintrin.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "engines/serial_date.h"
#include "engines/xlsx/cell_ref.h"
#include "engines/xlsx/number_text.h"
#include "engines/xlsx/rich_text.h"
#include "engines/xlsx/xml_lexer.h"

namespace gw::xlsx {
namespace {

using xml::Lex;
using xml::Tag;
using xml::TagKind;

bool parse_index(std::string_view s, uint64_t& out) {
  while (!s.empty() && xml::is_space(s.back())) s.remove_suffix(1);
  while (!s.empty() && xml::is_space(s.front())) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned char>(c) - '0';
    if (d > 9) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (!xml::is_space(c)) return false;
  }
  return true;
}

CellError error_code(std::string_view s) {
  if (s == "#DIV/0!") return CellError::Div0;
  if (s == "#N/A") return CellError::NA;
  if (s == "#VALUE!") return CellError::Value;
  if (s == "#REF!") return CellError::Ref;
  if (s == "#NAME?") return CellError::Name;
  if (s == "#NUM!") return CellError::Num;
  if (s == "#NULL!") return CellError::Null;
  if (s == "#GETTING_DATA") return CellError::GettingData;
  return CellError::Other;
}

enum class CellType : uint8_t { Number, Shared, Str, Inline, Bool, Error, Date, Unknown };

CellType cell_type(std::string_view t) {
  if (t.empty()) return CellType::Number;
  switch (t[0]) {
    case 's':
      if (t.size() == 1) return CellType::Shared;
      if (t == "str") return CellType::Str;
      break;
    case 'n':
      if (t.size() == 1) return CellType::Number;
      break;
    case 'b':
      if (t.size() == 1) return CellType::Bool;
      break;
    case 'e':
      if (t.size() == 1) return CellType::Error;
      break;
    case 'd':
      if (t.size() == 1) return CellType::Date;
      break;
    case 'i':
      if (t == "inlineStr") return CellType::Inline;
      break;
    default:
      break;
  }
  return CellType::Unknown;
}

// Upper-case A1 reference within the sheet limits; anything else is left to parse_cell_ref.
inline bool quick_ref(std::string_view s, uint32_t& row, uint32_t& col) {
  const char* p = s.data();
  const char* e = p + s.size();
  uint32_t c = 0;
  const char* letters = p;
  while (p < e && p - letters < 3 && static_cast<unsigned>(*p - 'A') < 26u)
    c = c * 26 + static_cast<uint32_t>(*p++ - 'A' + 1);
  if (p == letters || c > kMaxCols) return false;
  const char* digits = p;
  uint32_t r = 0;
  while (p < e && p - digits < 7) {
    const unsigned d = static_cast<unsigned>(*p - '0');
    if (d > 9) return false;
    r = r * 10 + d;
    ++p;
  }
  if (p != e || p == digits || r == 0 || r > kMaxRows) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

// Scans text from p to the next '<' (or `end`) 16 bytes at a time; notes in `flags` whether the text
// holds '&' or CR (bit 1: needs decoding anywhere) or '_' (bit 0: may hold a _xHHHH_ escape).
// Reads up to 15 bytes past `end`, which the window's padding allows.
inline const char* scan_text(const char* p, const char* end, uint8_t& flags) {
  const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), cr = _mm_set1_epi8('\r'),
                us = _mm_set1_epi8('_');
  uint8_t f = 0;
  for (;;) {
    const size_t avail = static_cast<size_t>(end - p);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned m_lt = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, lt)));
    unsigned m_sp =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, cr))));
    unsigned m_us = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, us)));
    unsigned len = 16;
    if (m_lt != 0) len = static_cast<unsigned>(__builtin_ctz(m_lt));
    if (avail < len) len = static_cast<unsigned>(avail);
    const unsigned mask = len >= 16 ? 0xFFFFu : ((1u << len) - 1);
    if (m_sp & mask) f |= 2;
    if (m_us & mask) f |= 1;
    if (len < 16 || avail == 16) {
      flags = f;
      return p + len;
    }
    p += 16;
  }
}

// The first `quote` in [p, end) (reading up to 15 bytes past `end`), or `end`.
inline const char* find_quote(const char* p, const char* end, char quote) {
  const __m128i q = _mm_set1_epi8(quote);
  for (;;) {
    const size_t avail = static_cast<size_t>(end - p);
    unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), q)));
    if (m != 0) {
      const size_t at = static_cast<size_t>(__builtin_ctz(m));
      return at < avail ? p + at : end;
    }
    if (avail <= 16) return end;
    p += 16;
  }
}

inline bool has_prefix(const char* p, const char* end, std::string_view lit) {
  return static_cast<size_t>(end - p) >= lit.size() && std::memcmp(p, lit.data(), lit.size()) == 0;
}

class SheetScanner {
 public:
  SheetScanner(std::string_view part, const SheetContext& ctx, CellSink& sink, bool fast_path)
      : part_(part),
        ctx_(ctx),
        sink_(sink),
        want_merges_(sink.wants_merged_ranges()),
        fast_path_(fast_path) {}

  Status run(ByteSource& src, const ScanOptions& opt, ScanSummary& summary);
  // Scans [begin, end), a piece of the part held in memory that starts at the part's start (`first`)
  // or at a <row> tag inside <sheetData>, and ends at the part's end (`last`) or before such a tag.
  // False when the piece is anything but a run of whole items that leaves the scan where the next
  // piece starts (an error of any kind included): the sheet must then be scanned in one stream.
  bool run_range(const char* begin, const char* end, bool first, bool last);
  RangeScan range_result() const {
    RangeScan r;
    r.cells = cells_;
    if (cells_ > 0) r.used = used_;
    r.dimension = dimension_;
    return r;
  }

 private:
  enum class Phase : uint8_t { Before, Data, After };
  // Depth between rows: inside <worksheet> and <sheetData>.
  static constexpr int kRowDepth = 2;

  Lex item(const char*& p, const char* end);
  Lex outside_tag(const Tag& tag);
  Lex cell(const char*& p, const char* end);
  Lex fast_cell(const char*& p, const char* end, bool& fallback);
  Lex fast_row(const char*& p, const char* end, bool& fallback);
  Lex start_row(std::string_view r_attr, bool opens);
  Lex emit(CellType type, std::string_view v, bool has_v, bool has_is, std::string_view inline_text,
           bool has_formula, uint32_t style);
  Lex fail(std::string what) {
    err_ = std::move(what);
    return Lex::Error;
  }
  Lex cell_fail(const std::string& what) { return fail("cell " + cell_ref_text(row_, col_) + ": " + what); }

  std::string_view part_;
  const SheetContext& ctx_;
  CellSink& sink_;
  const bool want_merges_;
  const bool fast_path_;
  // Set at the end of the input: the fast path asks for a few bytes more than the shortest item
  // needs, so an item left unfinished there is retried on the general path before it counts as
  // truncated.
  bool general_only_ = false;
  // A piece that starts inside <sheetData> does not know the row before it: a row or cell without a
  // reference cannot be placed there.
  bool row_base_unknown_ = false;

  Phase phase_ = Phase::Before;
  int depth_ = 0;
  bool saw_root_ = false;
  bool stopped_ = false;

  uint32_t row_ = 0, col_ = 0;  // of the cell being read
  uint32_t row_cursor_ = 0;     // current <row>
  uint32_t next_col_ = 0;       // column of a following cell without a reference
  bool have_row_ = false;

  uint64_t cells_ = 0;
  CellRange used_{UINT32_MAX, UINT32_MAX, 0, 0};
  std::optional<CellRange> dimension_;

  Tag tag_, child_;
  std::string err_;
  std::string v_scratch_;
  std::string text_;
};

Lex SheetScanner::outside_tag(const Tag& tag) {
  switch (tag.kind) {
    case TagKind::Start:
      if (depth_ == 0) {
        if (saw_root_) return fail("more than one root element");
        if (!tag.is("worksheet") && !tag.is("chartsheet") && !tag.is("dialogsheet") &&
            !tag.is("macrosheet")) {
          return fail("the root element <" + std::string(tag.local) + "> is not a sheet");
        }
        saw_root_ = true;
      }
      ++depth_;
      if (phase_ == Phase::Before && tag.is("sheetData")) phase_ = Phase::Data;
      return Lex::Ok;
    case TagKind::Empty:
      if (depth_ == 0) {  // an empty root: a sheet without content
        if (saw_root_) return fail("more than one root element");
        if (!tag.is("worksheet") && !tag.is("chartsheet") && !tag.is("dialogsheet") &&
            !tag.is("macrosheet")) {
          return fail("the root element <" + std::string(tag.local) + "> is not a sheet");
        }
        saw_root_ = true;
        return Lex::Ok;
      }
      if (tag.is("dimension")) {
        dimension_ = parse_range_ref(tag.attr("ref"));
      } else if (tag.is("sheetData")) {
        phase_ = Phase::After;
      } else if (tag.is("mergeCell") && want_merges_) {
        if (auto r = parse_range_ref(tag.attr("ref"))) sink_.on_merged_range(*r);
      }
      return Lex::Ok;
    case TagKind::End:
      if (depth_ == 0) return fail("unbalanced end tag </" + std::string(tag.local) + ">");
      --depth_;
      return Lex::Ok;
    case TagKind::Other:
      return Lex::Ok;
  }
  return Lex::Ok;
}

Lex SheetScanner::item(const char*& p, const char* end) {
  if (phase_ == Phase::Data && fast_path_ && !general_only_ && end - p > 4) {
    bool fallback = false;
    const char* q = p;
    Lex fr = Lex::Ok;
    if (p[1] == 'c' && (p[2] == ' ' || p[2] == '>')) {
      fr = fast_cell(q, end, fallback);
    } else if (p[1] == 'r' && p[2] == 'o' && p[3] == 'w' && (p[4] == ' ' || p[4] == '>' || p[4] == '/')) {
      fr = fast_row(q, end, fallback);
    } else {
      fallback = true;
    }
    if (!fallback) {
      if (fr == Lex::Ok) p = q;
      return fr;
    }
  }
  Lex r = xml::lex_tag(p, end, tag_, err_);
  if (r != Lex::Ok) return r;
  if (phase_ != Phase::Data) return outside_tag(tag_);

  const Tag& t = tag_;
  switch (t.kind) {
    case TagKind::Start:
      if (t.is("c")) return cell(p, end);
      if (t.is("row")) return start_row(t.attr("r"), /*opens=*/true);
      return xml::skip_element(p, end, err_);
    case TagKind::Empty:
      if (t.is("row")) {  // a row without cells (often only styled)
        return start_row(t.attr("r"), /*opens=*/false);
      } else if (t.is("c")) {  // a styled cell without a value: only its position counts
        std::string_view ref = t.attr("r");
        if (ref.data() != nullptr) {
          auto pos = parse_cell_ref(ref);
          if (!pos) return fail("invalid cell reference '" + std::string(ref) + "'");
          next_col_ = pos->col + 1;
        } else {
          ++next_col_;
        }
      }
      return Lex::Ok;
    case TagKind::End:
      if (depth_ == 0) return fail("unbalanced end tag </" + std::string(t.local) + ">");
      --depth_;
      if (t.is("sheetData")) phase_ = Phase::After;
      return Lex::Ok;
    case TagKind::Other:
      return Lex::Ok;
  }
  return Lex::Ok;
}

// A row starts: its number is its r attribute, or the one after the previous row.
Lex SheetScanner::start_row(std::string_view rr, bool opens) {
  if (rr.data() != nullptr) {
    auto n = parse_row_number(rr);
    if (!n) return fail("invalid row number '" + std::string(rr) + "'");
    row_cursor_ = *n;
  } else {
    if (!have_row_ && row_base_unknown_) return fail("a row without a number starts the piece");
    row_cursor_ = have_row_ ? row_cursor_ + 1 : 0;
    if (row_cursor_ >= kMaxRows) return fail("more rows than a sheet can hold");
  }
  have_row_ = true;
  next_col_ = 0;
  if (opens) ++depth_;
  return Lex::Ok;
}

// <row ...> or <row .../> written plainly (no prefix, attributes separated by spaces).
Lex SheetScanner::fast_row(const char*& pp, const char* end, bool& fallback) {
  const char* p = pp + 4;
  std::string_view rr;
  for (;;) {
    while (p < end && *p == ' ') ++p;
    if (end - p < 2) return Lex::NeedMore;
    if (*p == '>' || (p[0] == '/' && p[1] == '>')) {
      const bool opens = *p == '>';
      Lex r = start_row(rr, opens);
      if (r == Lex::Ok) pp = p + (opens ? 1 : 2);
      return r;
    }
    const char* an = p;
    while (p < end && *p != '=' && !xml::is_space(*p) && *p != '>' && *p != '/') ++p;
    if (end - p < 2) return Lex::NeedMore;
    if (p == an || *p != '=' || (p[1] != '"' && p[1] != '\'')) {
      fallback = true;
      return Lex::Ok;
    }
    const char quote = p[1];
    const bool is_r = p - an == 1 && *an == 'r';
    p += 2;
    const char* v = p;
    p = find_quote(p, end, quote);
    if (p >= end) return Lex::NeedMore;
    if (is_r && rr.data() == nullptr) rr = std::string_view(v, static_cast<size_t>(p - v));
    ++p;
  }
}

Lex SheetScanner::cell(const char*& p, const char* end) {
  // Attributes of <c>: r (reference), s (style index), t (value type).
  std::string_view ref, style_attr, type_attr;
  for (int i = 0; i < tag_.n_attrs; ++i) {
    std::string_view n = tag_.attrs[i].name();
    if (n.size() != 1) continue;
    if (n[0] == 'r' && ref.data() == nullptr)
      ref = tag_.attrs[i].raw();  // the first of repeats
    else if (n[0] == 's' && style_attr.data() == nullptr)
      style_attr = tag_.attrs[i].raw();
    else if (n[0] == 't' && type_attr.data() == nullptr)
      type_attr = tag_.attrs[i].raw();
  }
  if (ref.data() != nullptr) {
    auto pos = parse_cell_ref(ref);
    if (!pos) return fail("invalid cell reference '" + std::string(ref) + "'");
    row_ = pos->row;
    col_ = pos->col;
  } else {
    if (!have_row_ && row_base_unknown_) return fail("a cell without a reference starts the piece");
    if (next_col_ >= kMaxCols)
      return fail("more cells in row " + std::to_string(row_cursor_ + 1) + " than a sheet can hold");
    row_ = row_cursor_;
    col_ = next_col_;
  }

  const CellType type = cell_type(type_attr);
  if (type == CellType::Unknown) return cell_fail("unknown cell type '" + std::string(type_attr) + "'");
  uint32_t style = 0;
  if (!style_attr.empty()) {
    uint64_t s = 0;
    if (!parse_index(style_attr, s) || s > UINT32_MAX) return cell_fail("invalid style index");
    style = static_cast<uint32_t>(s);
  }

  const TextKind vkind = type == CellType::Str ? TextKind::CellText : TextKind::Plain;
  std::string_view v;
  bool has_v = false, has_is = false, has_formula = false;
  for (;;) {
    if (xml::next_markup(p, end) != Lex::Ok) return Lex::NeedMore;
    Lex r = xml::lex_tag(p, end, child_, err_);
    if (r != Lex::Ok) return r;
    if (child_.kind == TagKind::Start) {
      if (child_.is("v")) {
        r = xml::element_text(p, end, vkind, v, v_scratch_, err_);
        has_v = true;
      } else if (child_.is("f")) {
        has_formula = true;
        r = xml::skip_element(p, end, err_);
      } else if (child_.is("is")) {
        text_.clear();
        has_is = true;
        r = append_rich_text(p, end, text_, err_);
      } else {
        r = xml::skip_element(p, end, err_);
      }
      if (r != Lex::Ok) return r;
    } else if (child_.kind == TagKind::Empty) {
      if (child_.is("v")) {
        has_v = true;
        v = {};
      } else if (child_.is("f")) {
        has_formula = true;
      } else if (child_.is("is")) {
        text_.clear();
        has_is = true;
      }
    } else if (child_.kind == TagKind::End) {
      if (!child_.is("c")) return cell_fail("unexpected end tag </" + std::string(child_.local) + ">");
      break;
    }
  }
  next_col_ = col_ + 1;
  return emit(type, v, has_v, has_is, text_, has_formula, style);
}

// The common shape of a cell as spreadsheet programs write it: <c r="B2" s="1" t="s"> (attributes
// in any order, no prefix), then optionally <f>..</f> or <f .../>, then <v>text</v>, <v/> or
// <is><t>text</t></is>, then </c>, with nothing in between. Everything else (whitespace between
// elements, comments, rich text, prefixes, odd references) sets `fallback`, and the general path
// reads the cell from the start; both paths deliver the same cells.
Lex SheetScanner::fast_cell(const char*& pp, const char* end, bool& fallback) {
  const char* p = pp + 2;
  std::string_view ref, style_attr, type_attr;
  bool self_closing = false;
  for (;;) {
    while (p < end && *p == ' ') ++p;
    if (end - p < 2) return Lex::NeedMore;
    if (*p == '>') {
      ++p;
      break;
    }
    if (*p == '/') {  // <c .../>: a styled cell without a value
      if (p[1] != '>') {
        fallback = true;
        return Lex::Ok;
      }
      self_closing = true;
      p += 2;
      break;
    }
    const char* an = p;
    while (p < end && *p != '=' && !xml::is_space(*p) && *p != '>' && *p != '/') ++p;
    if (end - p < 2) return Lex::NeedMore;
    if (p == an || *p != '=' || (p[1] != '"' && p[1] != '\'')) {
      fallback = true;
      return Lex::Ok;
    }
    const char quote = p[1];
    const size_t an_len = static_cast<size_t>(p - an);
    p += 2;
    const char* v = p;
    p = find_quote(p, end, quote);
    if (p >= end) return Lex::NeedMore;
    if (an_len == 1) {  // a repeated attribute counts once, as on the general path: the first
      std::string_view val(v, static_cast<size_t>(p - v));
      if (*an == 'r' && ref.data() == nullptr)
        ref = val;
      else if (*an == 's' && style_attr.data() == nullptr)
        style_attr = val;
      else if (*an == 't' && type_attr.data() == nullptr)
        type_attr = val;
    }
    ++p;
  }

  uint32_t row, col;
  if (ref.data() == nullptr || !quick_ref(ref, row, col)) {
    fallback = true;
    return Lex::Ok;
  }
  if (self_closing) {  // only its position counts
    next_col_ = col + 1;
    pp = p;
    return Lex::Ok;
  }
  const CellType type = cell_type(type_attr);
  uint32_t style = 0;
  for (char ch : style_attr) {
    const unsigned d = static_cast<unsigned>(ch - '0');
    if (d > 9 || style > 100000000u) {
      fallback = true;
      return Lex::Ok;
    }
    style = style * 10 + d;
  }
  if (type == CellType::Unknown) {
    fallback = true;
    return Lex::Ok;
  }

  bool has_formula = false, has_v = false, has_is = false;
  std::string_view v, inline_text;
  const TextKind vkind = type == CellType::Str ? TextKind::CellText : TextKind::Plain;
  const uint8_t decode_mask = vkind == TextKind::CellText ? 3 : 2;  // see scan_text
  if (end - p < 4) return Lex::NeedMore;
  if (p[0] == '<' && p[1] == 'f' && (p[2] == '>' || p[2] == ' ' || p[2] == '/')) {
    has_formula = true;
    // The attributes of <f> (t="shared" ref=".." si="..") are passed over, but read as strictly as
    // the general path reads them.
    const char* q = p + 2;
    bool self_closing_f = false;
    for (;;) {
      while (q < end && *q == ' ') ++q;
      if (end - q < 2) return Lex::NeedMore;
      if (*q == '>') {
        ++q;
        break;
      }
      if (*q == '/') {
        if (q[1] != '>') {
          fallback = true;
          return Lex::Ok;
        }
        q += 2;
        self_closing_f = true;
        break;
      }
      const char* an = q;
      while (q < end && *q != '=' && !xml::is_space(*q) && *q != '>' && *q != '/') ++q;
      if (end - q < 2) return Lex::NeedMore;
      if (q == an || *q != '=' || (q[1] != '"' && q[1] != '\'')) {
        fallback = true;
        return Lex::Ok;
      }
      const char quote = q[1];
      q = find_quote(q + 2, end, quote);
      if (q >= end) return Lex::NeedMore;
      ++q;
    }
    if (!self_closing_f) {  // <f ...>text</f>
      const void* lt = std::memchr(q, '<', static_cast<size_t>(end - q));
      if (!lt) return Lex::NeedMore;
      const char* close = static_cast<const char*>(lt);
      if (end - close < 4) return Lex::NeedMore;
      if (std::memcmp(close, "</f>", 4) != 0) {
        fallback = true;
        return Lex::Ok;
      }
      q = close + 4;
    }
    p = q;
    if (end - p < 4) return Lex::NeedMore;
  }
  if (p[0] == '<' && p[1] == 'v') {
    if (p[2] == '>') {
      const char* text = p + 3;
      uint8_t flags;
      const char* lt = scan_text(text, end, flags);
      if (end - lt < 8) return Lex::NeedMore;
      if (std::memcmp(lt, "</v></c>", 8) != 0) {
        fallback = true;
        return Lex::Ok;
      }
      v = std::string_view(text, static_cast<size_t>(lt - text));
      if (flags & decode_mask) {
        v_scratch_.clear();
        if (!append_decoded(v, vkind, v_scratch_, err_)) return Lex::Error;
        v = v_scratch_;
      }
      has_v = true;
      p = lt + 8;
    } else if (p[2] == '/') {
      if (end - p < 8) return Lex::NeedMore;
      if (std::memcmp(p, "<v/></c>", 8) != 0) {
        fallback = true;
        return Lex::Ok;
      }
      has_v = true;
      p += 8;
    } else {
      fallback = true;
      return Lex::Ok;
    }
  } else if (has_prefix(p, end, "<is><t>") || has_prefix(p, end, "<is><t xml:space=\"preserve\">")) {
    const char* text = p + (p[6] == '>' ? 7 : 28);
    uint8_t flags;
    const char* lt = scan_text(text, end, flags);
    if (end - lt < 13) return Lex::NeedMore;
    if (std::memcmp(lt, "</t></is></c>", 13) != 0) {
      fallback = true;
      return Lex::Ok;
    }
    inline_text = std::string_view(text, static_cast<size_t>(lt - text));
    if (flags & 3) {
      text_.clear();
      if (!append_decoded(inline_text, TextKind::CellText, text_, err_)) return Lex::Error;
      inline_text = text_;
    }
    has_is = true;
    p = lt + 13;
  } else if (has_prefix(p, end, "</c>")) {
    p += 4;
  } else {
    if (end - p < 32) return Lex::NeedMore;  // long enough to recognise any of the forms above
    fallback = true;
    return Lex::Ok;
  }
  row_ = row;
  col_ = col;
  next_col_ = col + 1;
  Lex r = emit(type, v, has_v, has_is, inline_text, has_formula, style);
  if (r == Lex::Ok) pp = p;
  return r;
}

// A cell without a value makes an empty cell: nothing is delivered for it. So does an empty value of a
// number, boolean, error or date cell, and an empty index. A text cell with an empty text (a str cell's
// <v/>, an inline string's <is/>, a shared string of length 0) holds a text of length 0, which is a
// value: its row is not blank.
Lex SheetScanner::emit(CellType type, std::string_view v, bool has_v, bool has_is,
                       std::string_view inline_text, bool has_formula, uint32_t style) {
  Cell c;
  c.row = row_;
  c.col = col_;
  c.has_formula = has_formula;
  switch (type) {
    case CellType::Number: {
      if (!has_v) return Lex::Ok;
      const NumberText nt = parse_number(v, c.number);
      if (nt == NumberText::Blank) return Lex::Ok;
      if (nt == NumberText::Invalid)
        return cell_fail("invalid number '" + std::string(v.substr(0, 40)) + "'");
      if (ctx_.styles && ctx_.styles->is_date(style)) {
        c.kind = CellKind::DateTime;
        c.number = serial_days(c.number, ctx_.date1904);
      } else {
        c.kind = CellKind::Number;
      }
      break;
    }
    case CellType::Shared: {
      if (!has_v || is_blank(v)) return Lex::Ok;
      uint64_t idx = 0;
      if (!parse_index(v, idx))
        return cell_fail("invalid shared string index '" + std::string(v.substr(0, 40)) + "'");
      const size_t n = ctx_.strings ? ctx_.strings->size() : 0;
      if (idx >= n) {
        return cell_fail("shared string index " + std::to_string(idx) + " is out of range (" +
                         std::to_string(n) + " strings)");
      }
      c.kind = CellKind::String;
      c.text = ctx_.strings->get(static_cast<size_t>(idx));
      break;
    }
    case CellType::Str:
      if (!has_v) return Lex::Ok;
      c.kind = CellKind::String;
      c.text = v;
      break;
    case CellType::Inline:
      if (has_is) {
        c.text = inline_text;
      } else if (has_v) {
        c.text = v;
      }
      if (!has_is && c.text.empty()) return Lex::Ok;
      c.kind = CellKind::String;
      break;
    case CellType::Bool:
      if (!has_v || v.empty()) return Lex::Ok;
      if (v == "1" || v == "true")
        c.boolean = true;
      else if (v == "0" || v == "false")
        c.boolean = false;
      else
        return cell_fail("invalid boolean '" + std::string(v.substr(0, 40)) + "'");
      c.kind = CellKind::Bool;
      break;
    case CellType::Error:
      if (!has_v || v.empty()) return Lex::Ok;
      c.kind = CellKind::Error;
      c.error = error_code(v);
      c.text = v;
      break;
    case CellType::Date:
      if (!has_v || v.empty()) return Lex::Ok;
      c.kind = CellKind::IsoDate;
      c.text = v;
      break;
    case CellType::Unknown:
      return cell_fail("unknown cell type");
  }
  ++cells_;
  used_.first_row = std::min(used_.first_row, c.row);
  used_.first_col = std::min(used_.first_col, c.col);
  used_.last_row = std::max(used_.last_row, c.row);
  used_.last_col = std::max(used_.last_col, c.col);
  if (!sink_.on_cell(c)) stopped_ = true;
  return Lex::Ok;
}

Status SheetScanner::run(ByteSource& src, const ScanOptions& opt, ScanSummary& summary) {
  XmlWindow w(src, part_, opt.max_item_bytes, opt.chunk_bytes);
  auto fail_at = [&](const std::string& what, const char* at) {
    return make_error(std::string(part_) + ": " + what + " (at byte " + std::to_string(w.offset_of(at)) +
                      ")");
  };

  // Prolog: an optional UTF-8 byte order mark, then markup.
  while (w.end() - w.pos() < 4) {
    GW_ASSIGN_OR_RETURN(bool got, w.more());
    if (!got) break;
  }
  {
    const char* p = w.pos();
    const char* end = w.end();
    if (end - p >= 2 && ((static_cast<uint8_t>(p[0]) == 0xFF && static_cast<uint8_t>(p[1]) == 0xFE) ||
                         (static_cast<uint8_t>(p[0]) == 0xFE && static_cast<uint8_t>(p[1]) == 0xFF))) {
      return make_error(std::string(part_) + ": UTF-16 XML is not supported");
    }
    if (end - p >= 3 && std::string_view(p, 3) == "\xEF\xBB\xBF") w.advance_to(p + 3);
  }

  for (;;) {
    const char* p = w.pos();
    const char* end = w.end();
    Lex r = Lex::NeedMore;
    if ((p < end && *p == '<') || xml::next_markup(p, end) == Lex::Ok) {
      if (depth_ == 0) {
        for (const char* t = w.pos(); t < p; ++t) {
          if (!xml::is_space(*t)) return fail_at("not an XML document (text outside the root element)", t);
        }
      }
      w.advance_to(p);
      r = item(p, end);
      if (r == Lex::Ok) {
        w.advance_to(p);
        if (stopped_) break;
        continue;
      }
      if (r == Lex::Error) return fail_at(err_, w.pos());
    } else {
      if (depth_ == 0) {
        for (const char* t = w.pos(); t < end; ++t) {
          if (!xml::is_space(*t)) return fail_at("not an XML document (text outside the root element)", t);
        }
      }
      w.advance_to(end);
    }
    auto more = w.more();
    if (!more.ok()) {
      // The fast path looks a few bytes further ahead than the shortest item needs. A fault found
      // there (a character XML does not allow, the item limit) must not cost the items before it:
      // they are read again on the general path, which stops exactly where the fault is.
      if (fast_path_ && !general_only_) {
        general_only_ = true;
        continue;
      }
      return more.error();
    }
    const bool got = *more;
    if (!got) {
      if (w.pos() == w.end()) break;
      if (fast_path_ && !general_only_) {
        general_only_ = true;
        continue;
      }
      return fail_at("unexpected end of document (truncated part?)", w.pos());
    }
  }
  if (!stopped_ && (!saw_root_ || depth_ != 0)) {
    return make_error(std::string(part_) + ": unexpected end of document (truncated part?)");
  }
  summary.cells = cells_;
  summary.stopped = stopped_;
  if (cells_ > 0) summary.used = used_;
  summary.dimension = dimension_;
  summary.xml_bytes = w.offset_of(w.pos());
  return Status::success();
}

bool SheetScanner::run_range(const char* begin, const char* end, bool first, bool last) {
  const char* p = begin;
  if (first) {
    if (end - p >= 2 && ((static_cast<uint8_t>(p[0]) == 0xFF && static_cast<uint8_t>(p[1]) == 0xFE) ||
                         (static_cast<uint8_t>(p[0]) == 0xFE && static_cast<uint8_t>(p[1]) == 0xFF))) {
      return false;
    }
    if (end - p >= 3 && std::string_view(p, 3) == "\xEF\xBB\xBF") p += 3;
  } else {
    // Inside <sheetData> of <worksheet>, between rows.
    phase_ = Phase::Data;
    depth_ = kRowDepth;
    saw_root_ = true;
    row_base_unknown_ = true;
  }
  for (;;) {
    const char* q = p;
    if (!((q < end && *q == '<') || xml::next_markup(q, end) == Lex::Ok)) {
      if (depth_ == 0 && !is_blank(std::string_view(p, static_cast<size_t>(end - p)))) return false;
      break;
    }
    if (depth_ == 0 && !is_blank(std::string_view(p, static_cast<size_t>(q - p)))) return false;
    const Lex r = item(q, end);
    if (r == Lex::Ok) {
      if (stopped_) return false;
      p = q;
      continue;
    }
    if (r == Lex::Error) return false;
    // The item runs past the piece's end, or the fast path wants to look further than the piece
    // reaches: the general path reads the item again from its start and decides.
    if (!fast_path_ || general_only_) return false;
    general_only_ = true;
  }
  if (last) return saw_root_ && depth_ == 0;
  return phase_ == Phase::Data && depth_ == kRowDepth;
}

}  // namespace

RangeScan scan_sheet_range(std::string_view bytes, bool first, bool last, const SheetContext& ctx, CellSink& sink,
                           const ScanOptions& options) {
  SheetScanner scanner("", ctx, sink, options.fast_path);
  if (!scanner.run_range(bytes.data(), bytes.data() + bytes.size(), first, last)) return RangeScan{};
  RangeScan r = scanner.range_result();
  r.regular = true;
  return r;
}

Result<ScanSummary> scan_sheet(ByteSource& src, std::string_view part_name, const SheetContext& ctx,
                               CellSink& sink, const ScanOptions& options) {
  ScanSummary summary;
  SheetScanner scanner(part_name, ctx, sink, options.fast_path);
  Status st = scanner.run(src, options, summary);
  if (!st.ok()) return st.error();
  return summary;
}

}  // namespace gw::xlsx
