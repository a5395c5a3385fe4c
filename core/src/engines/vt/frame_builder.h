// From parsed value-table columns to a DataFrame. The parser makes one VtColumnBuilder per declared
// column and pushes every value of every record into it (a VtCell from its byte shortcut, a
// VtValueBlock from its token path); a value that does not fit the column's declared class stores a
// null and sets a mismatch text, which the parser turns into a failure. vt_finish_columns brings each
// column to the declared row count, gives untyped columns a class from their values and makes the
// names unique; vt_build_frame makes String, Float64, Boolean and Date/Datetime frame columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dataframe.h"
#include "base/result.h"

namespace gw::vt {

// The declared class of a column, from its type letter.
enum class VtTypeClass : uint8_t { String = 0, Number = 1, Boolean = 2, Date = 3, Untyped = 4 };
// "S", "s", "#" text; "N", "n" number; "B", "b" boolean; "D", "d" date; anything else untyped.
VtTypeClass type_class_of_letter(std::string_view letter);

struct VtColumn {
  std::string name;  // "column_<position>" for an empty name
  uint64_t id = 0;
  VtTypeClass type_class = VtTypeClass::Untyped;
};

// One value from the byte shortcut.
struct VtCell {
  enum class Kind : uint8_t { Empty, Num, Date, Bool, Text };
  Kind kind = Kind::Empty;
  double num = 0;
  uint64_t date = 0;  // YYYYMMDDhhmmss as one number
  bool flag = false;
  std::string_view text;

  static VtCell empty() { return {}; }
  static VtCell number(double v) { VtCell c; c.kind = Kind::Num; c.num = v; return c; }
  static VtCell date_number(uint64_t v) { VtCell c; c.kind = Kind::Date; c.date = v; return c; }
  static VtCell boolean(bool v) { VtCell c; c.kind = Kind::Bool; c.flag = v; return c; }
  static VtCell of_text(std::string_view v) { VtCell c; c.kind = Kind::Text; c.text = v; return c; }
};
// "Num(2.5)", "Num(7.0)", "Date(20240131093000)", "Bool(true)".
std::string cell_debug_text(const VtCell& cell);

// One value from the token path.
struct VtValueBlock {
  std::string raw;
  std::optional<std::string> payload;
  bool present = true;
  bool nested = false;
};

struct VtDateTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const VtDateTime&) const = default;
};
std::optional<VtDateTime> vt_decode_date_number(uint64_t m);
std::optional<VtDateTime> vt_decode_date_text(std::string_view text);

// A decimal float: optional sign, digits with an optional point (one side may be empty), optional
// exponent; or inf, infinity, nan in any case with an optional sign. Nothing else, no white space.
std::optional<double> parse_vt_number(std::string_view text);
// Text of a number in a text column: whole numbers below 1e15 as integers, others in the shortest
// plain decimal form; "NaN", "inf", "-inf".
void append_number_as_text(std::string& out, double v);

class VtColumnBuilder {
 public:
  // `reserve`: room for this many entries (the caller bounds it by what the input can hold).
  VtColumnBuilder(VtTypeClass cls, size_t reserve);

  // Appends exactly one entry; a value that does not fit sets `mismatch` (and stores a null).
  void push_cell(const VtCell& cell, std::optional<std::string>& mismatch);
  void push_block(const VtValueBlock* block, std::optional<std::string>& mismatch);

  VtTypeClass type_class() const { return cls_; }
  size_t size() const { return valid_.size(); }

  // Storage, one entry per pushed value (the finishing steps read and convert it).
  VtTypeClass cls_;
  std::vector<uint8_t> valid_;
  std::vector<double> nums_;
  std::vector<uint8_t> bools_;
  std::vector<VtDateTime> dates_;
  std::vector<uint64_t> offsets_;  // String/Untyped: entries + 1
  std::vector<uint8_t> chars_;     // String/Untyped: the texts' bytes, end to end

  std::string_view text_at(size_t r) const {
    return {reinterpret_cast<const char*>(chars_.data()) + offsets_[r], offsets_[r + 1] - offsets_[r]};
  }

  void push_null() { valid_.push_back(0); pad_value(); }
  void push_text(std::string_view t);

 private:
  void pad_value();
  void push_number_text(std::string_view t, std::optional<std::string>& mismatch);
  void push_bool_text(std::string_view t, std::optional<std::string>& mismatch);
  void push_date(std::optional<VtDateTime> d);
};

struct VtTypedColumn {
  std::string name;
  VtTypeClass type_class = VtTypeClass::String;  // never Untyped
  VtColumnBuilder values{VtTypeClass::String, 0};
};

std::vector<VtTypedColumn> vt_finish_columns(std::vector<VtColumnBuilder> builders, std::vector<VtColumn> columns,
                                             uint64_t rows);
Result<DataFrame> vt_build_frame(std::vector<VtTypedColumn> columns, uint64_t rows);

}  // namespace gw::vt
