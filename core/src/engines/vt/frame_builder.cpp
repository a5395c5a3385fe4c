// Value-table column builders: pushes by declared class, finishing (row count, untyped columns, unique
// names) and the frame build.
#include "engines/vt/frame_builder.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "frame/builder.h"
#include "frame/value_text.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace gw::vt {
namespace {

// Shortest round-trip text in the style of a debug print: "7.0", "2.5", "1e16", "1e-5".
std::string debug_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const double a = std::fabs(v);
  // Zero is excluded because it would otherwise pass the "smaller than 1e-4" test and print in
  // exponent form.
  if (a != 0 && (a >= 1e16 || a < 1e-4)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    // to_chars writes a signed exponent of at least two digits; going through an int drops the
    // plus sign and the zero padding, so "1e+16" becomes "1e16" and "1e-05" becomes "1e-5".
    int exp = std::atoi(s.c_str() + e + 1);
    return mant + "e" + std::to_string(exp);
  }
  return double_shortest(v, /*keep_point_zero=*/true);
}

// Accepts exactly 1, 0, true and false, ignoring case and surrounding blanks; anything else, blank
// text included, gives no value.
std::optional<bool> bool_of(std::string_view t) {
  const std::string l = str::lower(trim_unicode(t));
  if (l == "1" || l == "true") return true;
  if (l == "0" || l == "false") return false;
  return std::nullopt;
}

}  // namespace

// An empty, longer or unknown code is not an error: the column becomes Untyped, and
// vt_finish_columns picks its class from the values.
VtTypeClass type_class_of_letter(std::string_view letter) {
  if (letter.size() != 1) return VtTypeClass::Untyped;
  switch (letter[0]) {
    case 'S': case 's': case '#': return VtTypeClass::String;
    case 'N': case 'n': return VtTypeClass::Number;
    case 'B': case 'b': return VtTypeClass::Boolean;
    case 'D': case 'd': return VtTypeClass::Date;
    default: return VtTypeClass::Untyped;
  }
}

std::string cell_debug_text(const VtCell& cell) {
  switch (cell.kind) {
    case VtCell::Kind::Empty: return "Empty";
    case VtCell::Kind::Num: return "Num(" + debug_number(cell.num) + ")";
    case VtCell::Kind::Date: return "Date(" + std::to_string(cell.date) + ")";
    case VtCell::Kind::Bool: return cell.flag ? "Bool(true)" : "Bool(false)";
    case VtCell::Kind::Text: return "Text(" + std::string(cell.text) + ")";
  }
  return {};
}

// Splits a number whose decimal digits read YYYYMMDDhhmmss: 20240315103000 gives year 2024, month
// 3, day 15, 10:30:00. The lower bound is the first number with year 2, matching the year test in
// vt_decode_date_text. Day 31 passes for every month and the time parts are not checked;
// vt_build_frame turns impossible dates into nulls.
std::optional<VtDateTime> vt_decode_date_number(uint64_t m) {
  if (m < 20000000000ull) return std::nullopt;
  const auto month = static_cast<uint8_t>(m / 100000000ull % 100);
  const auto day = static_cast<uint8_t>(m / 1000000ull % 100);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const uint64_t year = m / 10000000000ull;
  // The year is stored in 16 bits, so a larger one is refused rather than cut off by the cast.
  if (year > 65535) return std::nullopt;
  return VtDateTime{static_cast<uint16_t>(year), month, day, static_cast<uint8_t>(m / 10000 % 100),
                    static_cast<uint8_t>(m / 100 % 100), static_cast<uint8_t>(m % 100)};
}

// Gathers the digits and ignores every other character, so "2024-03-15 10:30:00" and
// "20240315103000" decode alike. Exactly 14 digits are required: a date without a time has 8 and
// gives no value.
std::optional<VtDateTime> vt_decode_date_text(std::string_view text) {
  char d[14];
  size_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (n == 14) return std::nullopt;
      d[n++] = c;
    }
  }
  if (n != 14) return std::nullopt;
  auto num = [&](size_t at, size_t len) {
    unsigned v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + static_cast<unsigned>(d[i] - '0');
    return v;
  };
  const unsigned year = num(0, 4), month = num(4, 2), day = num(6, 2);
  if (year < 2 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return VtDateTime{static_cast<uint16_t>(year), static_cast<uint8_t>(month), static_cast<uint8_t>(day),
                    static_cast<uint8_t>(num(8, 2)), static_cast<uint8_t>(num(10, 2)), static_cast<uint8_t>(num(12, 2))};
}

// Checks the whole text against a fixed grammar before converting: an optional sign, digits with
// an optional point, an optional exponent. ".5" and "5." pass; "1e", "+-5" and text with blanks
// inside or around it do not, so callers trim first.
std::optional<double> parse_vt_number(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // "infinity" is the longest special word at 8 characters, so longer texts skip the lowercase
  // copy.
  const std::string low = s.size() <= 8 ? str::lower(s) : std::string();
  if (low == "inf" || low == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (low == "nan") return std::nan("");
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // from_chars takes no '+' and fails out of range, where the value is an infinity or zero.
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // strtod needs a terminated string, hence the copy of the view. For example, "1e999" becomes
    // infinity here.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Whole numbers below 1e15 in magnitude print without a fraction, 7.0 as "7", and the bound also
// keeps the cast within int64_t. NaN and the infinities are dealt with first because the cast
// could not take them.
void append_number_as_text(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    append_int(out, static_cast<int64_t>(v));
  } else {
    append_double_plain(out, v);
  }
}

// ---- Builders ------------------------------------------------------------------------------------------

VtColumnBuilder::VtColumnBuilder(VtTypeClass cls, size_t reserve) : cls_(cls) {
  // valid_ has one entry per row whatever the class; of the value stores, only the one for the
  // class is used. Untyped columns are stored as text until vt_finish_columns decides.
  valid_.reserve(reserve);
  switch (cls_) {
    case VtTypeClass::Number: nums_.reserve(reserve); break;
    case VtTypeClass::Boolean: bools_.reserve(reserve); break;
    case VtTypeClass::Date: dates_.reserve(reserve); break;
    case VtTypeClass::String:
    case VtTypeClass::Untyped:
      offsets_.reserve(reserve + 1);
      // Text r lies between offsets_[r] and offsets_[r + 1], so the list starts with a 0 and stays
      // one entry longer than the row count.
      offsets_.push_back(0);
      break;
  }
}

// Adds a placeholder to the value store of the column's class so that it stays in step with
// valid_, as later code indexes both by row. For text the last offset is repeated, which makes an
// empty string without adding bytes.
void VtColumnBuilder::pad_value() {
  switch (cls_) {
    case VtTypeClass::Number: nums_.push_back(0); break;
    case VtTypeClass::Boolean: bools_.push_back(0); break;
    case VtTypeClass::Date: dates_.push_back({}); break;
    case VtTypeClass::String:
    case VtTypeClass::Untyped: offsets_.push_back(chars_.size()); break;
  }
}

// Suits only the String and Untyped classes, as it writes the character store. Empty text is a
// valid value here, not a null.
void VtColumnBuilder::push_text(std::string_view t) {
  valid_.push_back(1);
  chars_.insert(chars_.end(), t.begin(), t.end());
  offsets_.push_back(chars_.size());
}

// Blank text is a plain null. Text that does not parse also becomes a null, but leaves its trimmed
// form in `mismatch`; the argument is untouched on success, so a caller can see whether this push
// failed.
void VtColumnBuilder::push_number_text(std::string_view t, std::optional<std::string>& mismatch) {
  const std::string_view s = trim_unicode(t);
  if (s.empty()) return push_null();
  if (auto v = parse_vt_number(s)) {
    valid_.push_back(1);
    nums_.push_back(*v);
    return;
  }
  mismatch = std::string(s);
  push_null();
}

void VtColumnBuilder::push_bool_text(std::string_view t, std::optional<std::string>& mismatch) {
  if (auto b = bool_of(t)) {
    valid_.push_back(1);
    bools_.push_back(*b ? 1 : 0);
    return;
  }
  // Blank text takes this path too and sets `mismatch` to an empty string, whereas
  // push_number_text treats it as a plain null.
  mismatch = str::lower(trim_unicode(t));
  push_null();
}

// A date that could not be decoded arrives as nullopt and becomes a null without setting a
// mismatch.
void VtColumnBuilder::push_date(std::optional<VtDateTime> d) {
  if (!d) return push_null();
  valid_.push_back(1);
  dates_.push_back(*d);
}

// Adds exactly one row on each path, converting the cell to the column's class or storing a null.
// `mismatch` is set when the cell's kind or text does not suit the class.
void VtColumnBuilder::push_cell(const VtCell& cell, std::optional<std::string>& mismatch) {
  using K = VtCell::Kind;
  if (cell.kind == K::Empty) return push_null();
  switch (cls_) {
    case VtTypeClass::String:
    case VtTypeClass::Untyped: {
      if (cell.kind == K::Text) return push_text(cell.text);
      std::string t;
      if (cell.kind == K::Num) append_number_as_text(t, cell.num);
      // Padding to 14 digits keeps early years readable by vt_decode_date_text: a date in year 999
      // has 13 digits as a number and gains a leading zero.
      if (cell.kind == K::Date) t = fmt::format("{:014}", cell.date);
      if (cell.kind == K::Bool) t = cell.flag ? "1" : "0";
      return push_text(t);
    }
    case VtTypeClass::Number:
      switch (cell.kind) {
        case K::Num: valid_.push_back(1); nums_.push_back(cell.num); return;
        case K::Bool: valid_.push_back(1); nums_.push_back(cell.flag ? 1.0 : 0.0); return;
        // The packed digits of a date are not taken as a quantity; the row becomes a null with a
        // mismatch.
        case K::Date: mismatch = "дата в числовой колонке"; return push_null();
        case K::Text: return push_number_text(cell.text, mismatch);
        case K::Empty: break;
      }
      return push_null();
    case VtTypeClass::Boolean:
      switch (cell.kind) {
        case K::Bool: valid_.push_back(1); bools_.push_back(cell.flag ? 1 : 0); return;
        case K::Text: return push_bool_text(cell.text, mismatch);
        // Empty cells were handled above, so numbers and dates come here. Even a numeric 1 is not
        // read as true: it is reported as "Num(1.0)".
        default: mismatch = cell_debug_text(cell); return push_null();
      }
    case VtTypeClass::Date:
      switch (cell.kind) {
        case K::Date: return push_date(vt_decode_date_number(cell.date));
        case K::Text: return push_date(vt_decode_date_text(cell.text));
        default: mismatch = cell_debug_text(cell); return push_null();
      }
  }
}

// A missing block is a null in every class. Text columns fall back to the raw text when there is
// no payload, while the other classes need the payload and store a null without it.
void VtColumnBuilder::push_block(const VtValueBlock* block, std::optional<std::string>& mismatch) {
  if (block == nullptr || !block->present) return push_null();
  if (cls_ == VtTypeClass::String || cls_ == VtTypeClass::Untyped) {
    return push_text(block->payload ? *block->payload : block->raw);
  }
  if (!block->payload) return push_null();
  const std::string& p = *block->payload;
  switch (cls_) {
    case VtTypeClass::Number: return push_number_text(p, mismatch);
    case VtTypeClass::Boolean: return push_bool_text(p, mismatch);
    case VtTypeClass::Date: {
      const std::string_view t = trim_unicode(p);
      // Stricter than push_cell: the trimmed payload must be 14 digits and nothing else, so
      // "2024-03-15 10:30:00" is a mismatch here though push_cell would decode it. Fourteen digits
      // with month 13 give a null without a mismatch.
      bool digits = t.size() == 14;
      for (char c : t) digits = digits && c >= '0' && c <= '9';
      if (digits) return push_date(vt_decode_date_text(t));
      mismatch = std::string(t);
      return push_null();
    }
    default: return push_null();
  }
}

// ---- Finishing -----------------------------------------------------------------------------------------

std::vector<VtTypedColumn> vt_finish_columns(std::vector<VtColumnBuilder> builders, std::vector<VtColumn> columns,
                                             uint64_t rows) {
  std::vector<VtTypedColumn> out;
  out.reserve(builders.size());
  // Builders and columns are paired by position; whichever list is longer has its extra entries
  // left out.
  for (size_t i = 0; i < builders.size() && i < columns.size(); ++i) {
    VtColumnBuilder& b = builders[i];
    while (b.valid_.size() < rows) b.push_null();
    // Short columns have just been filled with nulls; long ones are cut here. The value store must
    // be cut along with valid_, and for text the character store ends at the last offset kept.
    if (b.valid_.size() > rows) {
      const size_t n = static_cast<size_t>(rows);
      b.valid_.resize(n);
      switch (b.cls_) {
        case VtTypeClass::Number: b.nums_.resize(n); break;
        case VtTypeClass::Boolean: b.bools_.resize(n); break;
        case VtTypeClass::Date: b.dates_.resize(n); break;
        default:
          b.offsets_.resize(n + 1);
          b.chars_.resize(b.offsets_.back());
      }
    }
    if (b.cls_ == VtTypeClass::Untyped) {
      auto text_at = [&](size_t r) { return b.text_at(r); };
      // Numbers are tried before booleans because "0" and "1" satisfy both: a column of only those
      // becomes Number, while "true", "0", "1" becomes Boolean. Nulls have no say, but a single
      // valid blank text rules out both and leaves String.
      bool any = false, numbers = true, booleans = true;
      for (size_t r = 0; r < b.valid_.size() && numbers; ++r) {
        if (!b.valid_[r]) continue;
        any = true;
        const std::string_view t = trim_unicode(text_at(r));
        numbers = !t.empty() && parse_vt_number(t).has_value();
      }
      if (any && !numbers) {
        for (size_t r = 0; r < b.valid_.size() && booleans; ++r) {
          if (b.valid_[r]) booleans = bool_of(text_at(r)).has_value();
        }
      }
      // Has to be tested first: with no valid row `numbers` is still true, and an all-null column
      // would otherwise turn into Number.
      if (!any) {
        b.cls_ = VtTypeClass::String;
      } else if (numbers) {
        b.nums_.reserve(b.valid_.size());
        for (size_t r = 0; r < b.valid_.size(); ++r) {
          // The dereference relies on the scan above having parsed every valid row; null rows get
          // 0.0 to keep the positions aligned.
          b.nums_.push_back(b.valid_[r] ? *parse_vt_number(trim_unicode(text_at(r))) : 0.0);
        }
        b.cls_ = VtTypeClass::Number;
      } else if (booleans) {
        b.bools_.reserve(b.valid_.size());
        for (size_t r = 0; r < b.valid_.size(); ++r) {
          // The validity test comes first so that a null row's text, which need not be a boolean,
          // is not dereferenced.
          b.bools_.push_back(b.valid_[r] && *bool_of(text_at(r)) ? 1 : 0);
        }
        b.cls_ = VtTypeClass::Boolean;
      } else {
        b.cls_ = VtTypeClass::String;
      }
      // The texts can be released only now, since the conversions above read them through text_at.
      if (b.cls_ != VtTypeClass::String) {
        b.offsets_ = {};
        b.chars_ = {};
      }
    }
    VtTypedColumn col;
    col.name = std::move(columns[i].name);
    // The class is read before the builder is moved away on the next line. It may differ from the
    // declared one for Untyped columns.
    col.type_class = b.cls_;
    col.values = std::move(b);
    out.push_back(std::move(col));
  }
  std::map<std::string, size_t> seen;
  for (VtTypedColumn& c : out) {
    // Counts by the name as given, so three columns called "x" come out as "x", "x_2" and "x_3".
    const size_t n = ++seen[c.name];
    if (n >= 2) c.name += "_" + std::to_string(n);
  }
  return out;
}

// Expects columns as vt_finish_columns leaves them, each holding exactly `rows` rows, because the
// loops index the stores without checking their length. Names and texts are moved out of the
// columns.
Result<DataFrame> vt_build_frame(std::vector<VtTypedColumn> columns, uint64_t rows) {
  std::vector<std::string> names;
  std::vector<ColumnPtr> cols;
  const size_t n = static_cast<size_t>(rows);
  for (VtTypedColumn& c : columns) {
    VtColumnBuilder& b = c.values;
    names.push_back(std::move(c.name));
    switch (c.type_class) {
      case VtTypeClass::Number: {
        Float64ColumnBuilder fb(DType::Float64, n);
        for (size_t r = 0; r < n; ++r) {
          if (b.valid_[r]) {
            fb.append(b.nums_[r]);
          } else {
            fb.append_null();
          }
        }
        cols.push_back(fb.finish());
        break;
      }
      case VtTypeClass::Boolean: {
        BoolColumnBuilder bb(DType::Boolean, n);
        for (size_t r = 0; r < n; ++r) {
          if (b.valid_[r]) {
            bb.append(b.bools_[r]);
          } else {
            bb.append_null();
          }
        }
        cols.push_back(bb.finish());
        break;
      }
      case VtTypeClass::Date: {
        // One valid row with a time other than midnight makes the whole column a date-time column;
        // otherwise it holds plain dates. The rest of the column then shows midnight.
        bool with_time = false;
        for (size_t r = 0; r < n && !with_time; ++r) {
          const VtDateTime& d = b.dates_[r];
          with_time = b.valid_[r] && (d.hour != 0 || d.minute != 0 || d.second != 0);
        }
        // The decoders let day 31 through for any month, so a date such as 30 February is caught
        // here and becomes a null.
        auto day_of = [](const VtDateTime& d) -> std::optional<int32_t> {
          if (!valid_civil(d.year, d.month, d.day)) return std::nullopt;
          return days_from_civil(d.year, d.month, d.day);
        };
        if (with_time) {
          Int64ColumnBuilder tb(DType::Datetime, n);
          for (size_t r = 0; r < n; ++r) {
            const VtDateTime& d = b.dates_[r];
            const auto day = b.valid_[r] ? day_of(d) : std::nullopt;
            // The decoders do not check the time, so an hour of 24 or a minute of 60 ends as a
            // null instead of spilling into the next day or hour.
            if (day && d.hour < 24 && d.minute < 60 && d.second < 60) {
              // Widened before multiplying, since a day number above 24,855 times 86,400 exceeds
              // 32 bits. Day 1 at 01:00:00 gives 90,000 seconds, stored as 90,000,000
              // milliseconds.
              const int64_t secs = int64_t{*day} * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
              tb.append(secs * 1000);
            } else {
              tb.append_null();
            }
          }
          // Whole seconds, counted in milliseconds: the unit the format's values fit.
          cols.push_back(tb.finish()->with_datetime({DatetimeUnit::Millis, ""}));
        } else {
          DateColumnBuilder db(DType::Date, n);
          for (size_t r = 0; r < n; ++r) {
            const auto day = b.valid_[r] ? day_of(b.dates_[r]) : std::nullopt;
            if (day) {
              db.append(*day);
            } else {
              db.append_null();
            }
          }
          cols.push_back(db.finish());
        }
        break;
      }
      default: {
        // The texts' bytes become the column's buffer as they are; offsets and validity are laid out.
        std::vector<uint8_t> offsets((n + 1) * sizeof(uint64_t));
        // Copies n + 1 offsets, the leading 0 included, so offsets_ must hold that many 64-bit
        // entries.
        std::memcpy(offsets.data(), b.offsets_.data(), offsets.size());
        BufferPtr validity;
        // The bitmap is built only when some row is null; otherwise the column gets a null
        // validity pointer.
        if (std::find(b.valid_.begin(), b.valid_.end(), 0) != b.valid_.end()) {
          std::vector<uint8_t> bits((n + 7) / 8, 0);
          for (size_t r = 0; r < n; ++r) {
            // One bit per row, lowest bit first, set for a valid row: row 10 is bit 2 of byte 1.
            if (b.valid_[r]) bits[r >> 3] |= static_cast<uint8_t>(1u << (r & 7));
          }
          validity = std::make_shared<const Buffer>(Buffer{std::move(bits)});
        }
        cols.push_back(std::make_shared<const Column>(DType::String, n, 0, std::move(validity),
                                                      std::make_shared<const Buffer>(Buffer{std::move(offsets)}),
                                                      std::make_shared<const Buffer>(Buffer{std::move(b.chars_)})));
        break;
      }
    }
  }
  // Each column added one name and one entry in `cols`, so the two lists match by position.
  auto frame = DataFrame::make(std::move(names), std::move(cols));
  if (!frame.ok()) return make_error("VT: не удалось собрать таблицу: " + frame.error().message());
  return frame;
}

}  // namespace gw::vt
