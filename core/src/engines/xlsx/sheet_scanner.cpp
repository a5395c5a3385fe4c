// The worksheet scanner: phases before, inside and after <sheetData>, cell parsing and value
// conversion. Every item is parsed whole inside the window or not at all, so a refill in the middle
// of an item simply restarts it; a cell reaches the sink only once it is complete.
#include "engines/xlsx/sheet_scanner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "engines/xlsx/cell_ref.h"
#include "engines/xlsx/rich_text.h"
#include "engines/xlsx/xml_lexer.h"

namespace gw::xlsx {
namespace {

using xml::Lex;
using xml::Tag;
using xml::TagKind;

constexpr double kDays1904Offset = 1462.0;  // 1904-01-01 is serial 1462 in the 1900 system

// Exact for up to 15 digits, which covers the integers and most values a sheet stores; anything
// else goes through from_chars (correctly rounded).
bool parse_number(std::string_view s, double& out) {
  while (!s.empty() && xml::is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && xml::is_space(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  size_t i = 0;
  const bool neg = s[0] == '-';
  if (neg || s[0] == '+') i = 1;
  if (s.size() - i <= 15 && i < s.size()) {
    uint64_t v = 0;
    size_t k = i;
    for (; k < s.size(); ++k) {
      const unsigned d = static_cast<unsigned char>(s[k]) - '0';
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (k == s.size()) {
      out = neg ? -static_cast<double>(v) : static_cast<double>(v);
      return true;
    }
  }
  const char* b = s.data() + (s[0] == '+' ? 1 : 0);
  const char* e = s.data() + s.size();
  auto res = std::from_chars(b, e, out, std::chars_format::general);
  return res.ec == std::errc() && res.ptr == e && std::isfinite(out);
}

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

enum class CellType : uint8_t { Number, Shared, Str, Inline, Bool, Error, Date };

class SheetScanner {
 public:
  SheetScanner(std::string_view part, const SheetContext& ctx, CellSink& sink)
      : part_(part), ctx_(ctx), sink_(sink), want_merges_(sink.wants_merged_ranges()) {}

  Status run(ByteSource& src, const ScanOptions& opt, ScanSummary& summary);

 private:
  enum class Phase : uint8_t { Before, Data, After };

  Lex item(const char*& p, const char* end);
  Lex outside_tag(const Tag& tag);
  Lex cell(const char*& p, const char* end);
  Lex emit(CellType type, std::string_view v, bool has_v, bool has_is, bool has_formula, uint32_t style);
  Lex fail(std::string what) {
    err_ = std::move(what);
    return Lex::Error;
  }
  Lex cell_fail(const std::string& what) { return fail("cell " + cell_ref_text(row_, col_) + ": " + what); }

  std::string_view part_;
  const SheetContext& ctx_;
  CellSink& sink_;
  const bool want_merges_;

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
        if (!tag.is("worksheet") && !tag.is("chartsheet") && !tag.is("dialogsheet") && !tag.is("macrosheet")) {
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
        if (!tag.is("worksheet") && !tag.is("chartsheet") && !tag.is("dialogsheet") && !tag.is("macrosheet")) {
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
  Lex r = xml::lex_tag(p, end, tag_, err_);
  if (r != Lex::Ok) return r;
  if (phase_ != Phase::Data) return outside_tag(tag_);

  const Tag& t = tag_;
  switch (t.kind) {
    case TagKind::Start:
      if (t.is("c")) return cell(p, end);
      if (t.is("row")) {
        std::string_view rr = t.attr("r");
        if (rr.data() != nullptr) {
          auto n = parse_row_number(rr);
          if (!n) return fail("invalid row number '" + std::string(rr) + "'");
          row_cursor_ = *n;
        } else {
          row_cursor_ = have_row_ ? row_cursor_ + 1 : 0;
          if (row_cursor_ >= kMaxRows) return fail("more rows than a sheet can hold");
        }
        have_row_ = true;
        next_col_ = 0;
        ++depth_;
        return Lex::Ok;
      }
      return xml::skip_element(p, end, err_);
    case TagKind::Empty:
      if (t.is("row")) {  // a row without cells (often only styled)
        std::string_view rr = t.attr("r");
        if (rr.data() != nullptr) {
          auto n = parse_row_number(rr);
          if (!n) return fail("invalid row number '" + std::string(rr) + "'");
          row_cursor_ = *n;
        } else {
          row_cursor_ = have_row_ ? row_cursor_ + 1 : 0;
          if (row_cursor_ >= kMaxRows) return fail("more rows than a sheet can hold");
        }
        have_row_ = true;
        next_col_ = 0;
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

Lex SheetScanner::cell(const char*& p, const char* end) {
  // Attributes of <c>: r (reference), s (style index), t (value type).
  std::string_view ref, style_attr, type_attr;
  for (int i = 0; i < tag_.n_attrs; ++i) {
    std::string_view n = tag_.attrs[i].name;
    if (n.size() != 1) continue;
    if (n[0] == 'r') ref = tag_.attrs[i].raw;
    else if (n[0] == 's') style_attr = tag_.attrs[i].raw;
    else if (n[0] == 't') type_attr = tag_.attrs[i].raw;
  }
  if (ref.data() != nullptr) {
    auto pos = parse_cell_ref(ref);
    if (!pos) return fail("invalid cell reference '" + std::string(ref) + "'");
    row_ = pos->row;
    col_ = pos->col;
  } else {
    if (next_col_ >= kMaxCols) return fail("more cells in row " + std::to_string(row_cursor_ + 1) + " than a sheet can hold");
    row_ = row_cursor_;
    col_ = next_col_;
  }

  CellType type = CellType::Number;
  if (!type_attr.empty()) {
    if (type_attr == "s") type = CellType::Shared;
    else if (type_attr == "n") type = CellType::Number;
    else if (type_attr == "str") type = CellType::Str;
    else if (type_attr == "inlineStr") type = CellType::Inline;
    else if (type_attr == "b") type = CellType::Bool;
    else if (type_attr == "e") type = CellType::Error;
    else if (type_attr == "d") type = CellType::Date;
    else return cell_fail("unknown cell type '" + std::string(type_attr) + "'");
  }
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
  return emit(type, v, has_v, has_is, has_formula, style);
}

Lex SheetScanner::emit(CellType type, std::string_view v, bool has_v, bool has_is, bool has_formula,
                       uint32_t style) {
  Cell c;
  c.row = row_;
  c.col = col_;
  c.has_formula = has_formula;
  switch (type) {
    case CellType::Number: {
      if (!has_v) return Lex::Ok;
      bool blank = true;
      for (char ch : v) blank = blank && xml::is_space(ch);
      if (blank) return Lex::Ok;
      if (!parse_number(v, c.number)) return cell_fail("invalid number '" + std::string(v.substr(0, 40)) + "'");
      if (ctx_.styles && ctx_.styles->is_date(style)) {
        c.kind = CellKind::DateTime;
        if (ctx_.date1904) c.number += kDays1904Offset;
      } else {
        c.kind = CellKind::Number;
      }
      break;
    }
    case CellType::Shared: {
      if (!has_v) return Lex::Ok;
      uint64_t idx = 0;
      if (!parse_index(v, idx)) return cell_fail("invalid shared string index '" + std::string(v.substr(0, 40)) + "'");
      const size_t n = ctx_.strings ? ctx_.strings->size() : 0;
      if (idx >= n) {
        return cell_fail("shared string index " + std::to_string(idx) + " is out of range (" + std::to_string(n) +
                         " strings)");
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
        c.text = text_;
      } else if (has_v) {
        c.text = v;
      } else {
        return Lex::Ok;
      }
      c.kind = CellKind::String;
      break;
    case CellType::Bool:
      if (!has_v || v.empty()) return Lex::Ok;
      if (v == "1" || v == "true") c.boolean = true;
      else if (v == "0" || v == "false") c.boolean = false;
      else return cell_fail("invalid boolean '" + std::string(v.substr(0, 40)) + "'");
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
  XmlWindow w(src, opt.max_item_bytes, opt.chunk_bytes);
  auto fail_at = [&](const std::string& what, const char* at) {
    return make_error(std::string(part_) + ": " + what + " (at byte " + std::to_string(w.offset_of(at)) + ")");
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
    if (xml::next_markup(p, end) == Lex::Ok) {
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
    GW_ASSIGN_OR_RETURN(bool got, w.more());
    if (!got) {
      if (w.pos() != w.end()) return fail_at("unexpected end of document (truncated part?)", w.pos());
      break;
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
  return Status::OK();
}

}  // namespace

Result<ScanSummary> scan_sheet(ByteSource& src, std::string_view part_name, const SheetContext& ctx,
                               CellSink& sink, const ScanOptions& options) {
  ScanSummary summary;
  SheetScanner scanner(part_name, ctx, sink);
  Status st = scanner.run(src, options, summary);
  if (!st.ok()) return st.error();
  return summary;
}

}  // namespace gw::xlsx
