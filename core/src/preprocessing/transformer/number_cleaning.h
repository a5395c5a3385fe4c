// Number cleaning of text cells: white space removed, a rule's literal replacements applied, then a
// lenient read as a 64-bit float. Works on string views with reused buffers (no regular expression per
// cell). The column conversion works block by block over the column's text, on several threads when
// the column is large, and gives exactly what the per-cell functions give cell by cell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame/column.h"
#include "preprocessing/transformer/row_blocks.h"
#include "preprocessing/transformer/transformer.h"

namespace gw {

// `out` becomes `text` without Unicode white space (U+00A0 included), with every pair applied in
// order (each replacing all occurrences, literally). Pairs with an empty from-text are passed over.
void clean_number_text(std::string_view text, const ReplacementPairs& pairs, std::string& out);

// Lenient read of a cleaned text: optional sign, digits with '.', optional exponent, inf/nan.
bool parse_clean_number(std::string_view cleaned, double& out);

// True when reading the cleaned text as a number would lose what it says: a leading zero before
// another digit ("007") or more than 15 significant digits (account codes, tax ids).
bool number_text_loses_digits(std::string_view cleaned);

struct NumberColumn {
  ColumnPtr values;  // Float64
  ColumnPtr errors;  // String: the source text where a present value did not read, else null
  bool loses_digits = false;  // set when some value would lose digits; values/errors are then null
};
// Converts a String column: per present cell, clean_number_text, then parse_clean_number, then
// number_text_loses_digits on what read. Blocks are rounded up to a multiple of 8 rows.
NumberColumn convert_number_column(const Column& source, const ReplacementPairs& pairs,
                                   const tf::RowBlockOptions& blocks = {});

// Percentage of the non-blank values of a String sample column that cleaning would turn into nulls;
// none when the sample holds no non-blank value.
std::optional<double> estimate_loss_percent(const Column& sample, const ReplacementPairs& pairs);

}  // namespace gw
