// The 1C value-table text encoding as the writer produces it: the pieces of the document in order,
// the column descriptions, the value blocks of the four value classes (text S, number N, boolean B,
// date D), the number and date texts, and the fixed document of a table without rows.
// Everything appends to a caller's buffer; nothing allocates beyond the buffer's growth.
//
// A document for N columns and R >= 1 rows is, with nothing in between:
//   append_head, N column descriptions joined by ',', append_column_list_end,
//   append_display_block, append_data_head, R records joined by ',' (append_record_head, N values
//   joined by ',', append_record_tail), append_data_end, append_display_tail, append_document_end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/dtype.h"

namespace gw::vt {

// The fixed tag of the value-table type, written in lower case.
inline constexpr std::string_view kTableGuid = "acf6192e-81ca-46ef-93a6-5a6968b78663";

// A table without rows, whatever its columns: one text column "Empty" and no data block.
inline constexpr std::string_view kEmptyDocument =
    "{\"#\",acf6192e-81ca-46ef-93a6-5a6968b78663,{9,{1,{0,\"Empty\",{\"Pattern\",{\"S\",1024,1}},\"\",0}}, "
    "{2,1,0,0,}, {0,0}}} ";

// Value classes; the enumerator value is the type letter written in the document.
enum class ValueClass : char { Text = 'S', Number = 'N', Boolean = 'B', Date = 'D' };

// Boolean -> B; integers and floats -> N; Date and Datetime -> D; everything else -> S.
ValueClass value_class_of(DType dtype);

// ----- document structure -----
// `{"#",<guid>,{9,{` N `,`
void append_head(std::string& out, size_t columns);
// One column description; `name` is written with its double quotes doubled.
void append_column_description(std::string& out, size_t position, std::string_view name, ValueClass cls);
// `}, `
void append_column_list_end(std::string& out);
// `{2,` N `,0,0,` then `j, j, ` for every further column j.
void append_display_block(std::string& out, size_t columns);
// `{1,` R `, `
void append_data_head(std::string& out, size_t rows);
// `{2,` k `,` N `,`
void append_record_head(std::string& out, size_t row, size_t columns);
// `,0}`
void append_record_tail(std::string& out);
// `}, `
void append_data_end(std::string& out);
// N-1 (0 when N is 0) `,` R-1 and a space.
void append_display_tail(std::string& out, size_t columns, size_t rows);
// `},{0,0}}} `
void append_document_end(std::string& out);

// ----- value blocks -----
// `text` with every double quote doubled (no surrounding quotes).
void append_doubled_quotes(std::string& out, std::string_view text);

void append_text_value(std::string& out, std::string_view text);  // {"S","text"}
void append_number_value(std::string& out, int64_t v);             // {"N",-5}
void append_number_value(std::string& out, uint64_t v);            // {"N",200}
void append_number_value(std::string& out, double v);              // {"N",1.5}
void append_boolean_value(std::string& out, bool v);               // {"B",1}
void append_date_value(std::string& out, int32_t days);            // {"D",YYYYMMDD000000}
void append_datetime_value(std::string& out, int64_t micros);      // {"D",YYYYMMDDhhmmss}

// Null forms of the four classes.
inline constexpr std::string_view kNullText = "{\"S\",\"\"}";
inline constexpr std::string_view kNullNumber = "{\"N\",0}";
inline constexpr std::string_view kNullBoolean = "{\"B\",0}";
inline constexpr std::string_view kNullDate = "{\"D\",00010101000000}";
std::string_view null_value(ValueClass cls);

// ----- texts -----
// Number text of a float: shortest round-trip digits, whole numbers of up to 16 digits with ".0",
// exponent form ("1e16", "1.5e-7", no '+') outside [1e-5, 1e16), "NaN", "inf", "-inf" bare.
void append_number_text(std::string& out, double v);

// The calendar range dates are written in: down to the proleptic Gregorian range common date
// libraries support, up to the year 9999, since a date text has room for four year digits only (a
// fifth would make a date no reader of the format takes). A date beyond it is written as the null date.
inline constexpr int kMinYear = -262143;
inline constexpr int kMaxYear = 9999;

// 14 digits YYYYMMDDhhmmss (the year zero-padded to four characters, a minus sign counting among
// them; a negative year below -999 keeps all its digits). `seconds_of_day` is in [0, 86400). False, with nothing
// appended, outside the year range.
bool append_date_text(std::string& out, int32_t days, int64_t seconds_of_day);

}  // namespace gw::vt
