// Type application stage: gives columns the types the job asks for by name or by number (lenient
// conversion, failed cells recorded in "_errors" columns unless strict mode is on) and, on request,
// fills empty cells with a neutral value of the column's type.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "frame/bitmap.h"
#include "frame/builder.h"
#include "frame/cast.h"
#include "frame/value_text.h"
#include "preprocessing/transformer/row_blocks.h"
#include "preprocessing/transformer/stages.h"
#include "base/text/utf8.h"

namespace gw::tf {
namespace {

// Ignores case and surrounding whitespace, so " Float64 " gives Float64. An unknown name gives no
// type, which leaves the column's type unchanged rather than failing the stage.
std::optional<DType> type_from_name(const std::optional<std::string>& entry) {
  if (!entry) return std::nullopt;
  const std::string t = lower_unicode(trim_unicode(*entry));
  if (t == "str" || t == "string") return DType::String;
  if (t == "int" || t == "int64") return DType::Int64;
  if (t == "float" || t == "float64" || t == "f64") return DType::Float64;
  if (t == "date") return DType::Date;
  if (t == "bool" || t == "boolean") return DType::Boolean;
  return std::nullopt;
}

// Must agree with the cases of fill_nulls. Dates are left out, so their empty cells stay null even
// when filling is on.
bool has_fill_value(DType t) {
  return t == DType::Boolean || t == DType::Int32 || t == DType::Int64 || t == DType::Float32 ||
         t == DType::Float64 || t == DType::String;
}

// T must be the type the column stores its values in, one byte per value for Boolean, since the
// values are read directly as T. What lies under a null is never copied; the fill value takes its
// place.
template <typename T>
ColumnPtr fill_fixed(const Column& col, T fill) {
  FixedColumnBuilder<T> b(col.dtype(), col.size());
  const T* values = col.values<T>();
  for (size_t i = 0; i < col.size(); ++i) b.append(col.is_null(i) ? fill : values[i]);
  return b.finish();
}

// A column without nulls is returned as it is, sharing its data. Null texts become empty strings,
// numbers 0 and booleans false.
ColumnPtr fill_nulls(const ColumnPtr& col) {
  if (col->null_count() == 0) return col;
  switch (col->dtype()) {
    case DType::Boolean: return fill_fixed<uint8_t>(*col, 0);
    case DType::Int32: return fill_fixed<int32_t>(*col, 0);
    case DType::Int64: return fill_fixed<int64_t>(*col, 0);
    case DType::Float32: return fill_fixed<float>(*col, 0.0f);
    case DType::Float64: return fill_fixed<double>(*col, 0.0);
    case DType::String: {
      StringColumnBuilder b(col->size());
      for (size_t i = 0; i < col->size(); ++i) b.append(col->is_null(i) ? std::string_view() : col->string_at(i));
      return b.finish();
    }
    default: return col;
  }
}

// The source text of every present value that did not convert. An error column left by an earlier
// stage for the same column keeps its entries (a number-cleaning failure is not overwritten by a
// null from this stage).
ColumnPtr cast_errors(const Column& source, const Column& converted, const ColumnPtr& earlier) {
  // Entries are matched by row index, so an earlier column of another length or type cannot be
  // merged and is ignored.
  const bool merge = earlier && earlier->dtype() == DType::String && earlier->size() == source.size();
  // Nothing failed and nothing earlier to keep: a column of nulls, without visiting the rows.
  if (converted.null_count() == 0 && (!merge || earlier->null_count() == earlier->size())) {
    return null_text_column(source.size());
  }
  StringColumnBuilder b(source.size());
  std::string text;
  for (size_t i = 0; i < source.size(); ++i) {
    // The earlier entry wins even where this conversion succeeded. Otherwise only a value lost
    // here is recorded: "abc" cast to Int64 gives the entry "abc", while a source cell that was
    // already null gives none.
    if (merge && earlier->is_valid(i)) {
      b.append(earlier->string_at(i));
    } else if (converted.is_null(i) && source.is_valid(i)) {
      text.clear();
      append_value_text(text, source, i);
      b.append(text);
    } else {
      b.append_null();
    }
  }
  return b.finish();
}

// Takes over the bytes by move, so a large column is not copied again when it is wrapped as a
// shared, read-only buffer.
BufferPtr make_buffer(std::vector<uint8_t>&& bytes) {
  return std::make_shared<const Buffer>(Buffer{std::move(bytes)});
}

// The parts (consecutive slices' casts, of `target`'s C++ type T) joined into one column.
template <typename T>
ColumnPtr join_parts(DType target, size_t rows, const std::vector<ColumnPtr>& parts) {
  // The parts must be in row order, store values of type T and add up to exactly `rows`: the
  // copies below go to raw memory without a bounds check.
  std::vector<uint8_t> data(rows * sizeof(T));
  // One part with nulls is enough to need a bitmap for the whole column. It starts as all null, so
  // valid rows from parts without nulls must be marked too.
  const bool nulls = std::any_of(parts.begin(), parts.end(), [](const ColumnPtr& p) { return p->null_count() != 0; });
  std::vector<uint8_t> validity(nulls ? bitmap::bytes_for(rows) : 0, 0);
  size_t at = 0;
  for (const ColumnPtr& part : parts) {
    const size_t len = part->size();
    if (len > 0) std::memcpy(data.data() + at * sizeof(T), part->values<T>(), len * sizeof(T));
    for (size_t i = 0; nulls && i < len; ++i) {
      // The bit index counts from the start of the joined column: after a first part of 3 rows,
      // row 1 of the second part is bit 4.
      if (part->is_valid(i)) bitmap::set(validity.data(), at + i);
    }
    at += len;
  }
  return std::make_shared<const Column>(target, rows, 0, nulls ? make_buffer(std::move(validity)) : nullptr,
                                        make_buffer(std::move(data)), nullptr);
}

}  // namespace

// Takes one of three routes: a plain cast of the whole column, a direct widening of Int64 to
// Float64, or separate casts of row blocks that join_parts puts together.
Result<ColumnPtr> lenient_cast(const ColumnPtr& source, DType target, const RowBlockOptions& options) {
  const size_t rows = source->size();
  // Several rows share one byte of the validity bitmap, and the widening loop sets bits from
  // several threads without a lock. Blocks therefore must not meet inside a byte, or one thread
  // could undo another's bit.
  const RowBlockOptions blocks = bitmap_aligned(options);
  const bool joinable = target == DType::Int64 || target == DType::Float64 || target == DType::Date ||
                        target == DType::Boolean;
  // Only fixed-width targets can be joined by copying values, so text targets go to the plain
  // cast. So does a column that a single thread would handle, where splitting would only add the
  // cost of joining.
  if (!joinable || source->dtype() == DType::Null || is_nested(source->dtype()) ||
      row_block_threads(rows, blocks) <= 1) {
    return cast(source, target, CastMode::Lenient);
  }
  if (source->dtype() == DType::Int64 && target == DType::Float64) {
    // The commonest retyping (whole quantities to float): each value widened in place of the join,
    // as the cast widens it; a null stays null with 0.0 under it.
    std::vector<uint8_t> data(rows * sizeof(double));
    std::vector<uint8_t> validity(source->null_count() != 0 ? bitmap::bytes_for(rows) : 0, 0);
    auto* out = reinterpret_cast<double*>(data.data());
    const int64_t* in = source->values<int64_t>();
    const bool nulls = source->null_count() != 0;
    for_each_row_block(rows, blocks, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        if (nulls && source->is_null(i)) {
          out[i] = 0.0;
          continue;
        }
        // Integers beyond 2^53 may round to the nearest double: 9007199254740993 becomes
        // 9007199254740992. Such a cell stays valid and so gets no entry in the error column.
        out[i] = static_cast<double>(in[i]);
        if (nulls) bitmap::set(validity.data(), i);
      }
    });
    return std::make_shared<const Column>(DType::Float64, rows, 0, nulls ? make_buffer(std::move(validity)) : nullptr,
                                          make_buffer(std::move(data)), nullptr);
  }
  std::vector<ColumnPtr> parts(row_block_count(rows, blocks));
  // Bytes rather than std::vector<bool>, whose packed bits would make neighbouring blocks write to
  // the same memory. Each block touches only its own slot in `parts` and `failed`, so no lock is
  // needed.
  std::vector<uint8_t> failed(parts.size(), 0);
  for_each_row_block(rows, blocks, [&](size_t b, size_t begin, size_t end) {
    auto part = cast(source->slice(begin, end - begin), target, CastMode::Lenient);
    // Type and length are checked as well as success, because join_parts relies on both when it
    // copies raw values.
    if (part.ok() && (*part)->dtype() == target && (*part)->size() == end - begin) {
      parts[b] = std::move(part).value();
    } else {
      failed[b] = 1;
    }
  });
  // One unusable block discards all parts and repeats the cast on the whole column, so the caller
  // gets that cast's own result or error.
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return cast(source, target, CastMode::Lenient);
  // T is the stored form of each type: dates are 32-bit integers and booleans single bytes.
  switch (target) {
    case DType::Int64: return join_parts<int64_t>(target, rows, parts);
    case DType::Float64: return join_parts<double>(target, rows, parts);
    case DType::Date: return join_parts<int32_t>(target, rows, parts);
    default: return join_parts<uint8_t>(target, rows, parts);
  }
}

// For each column the order is cast, record the failures, then fill. cast_errors finds failures by
// their nulls, so filling first would hide them. Updates are collected and applied together at the
// end, so lookups in `frame` see the columns as they entered the stage.
Result<DataFrame> apply_column_types(const StageContext& ctx, DataFrame frame) {
  StageTimer timer(ctx.report, "Transform:Type application");
  const ReportHandle& report = ctx.report;
  report.debug("Starting type application and NULL filling");
  const TransformOptions& options = ctx.transformer.options();
  const bool strict = options.strict_mode;
  const bool fill = options.fill_empty_values;
  const ColumnMap& by_name = options.column_types_by_name;
  const ColumnMap& by_id = options.column_types_by_id;

  std::vector<std::pair<std::string, ColumnPtr>> updates;
  // Room for two updates per column: its values and its error column.
  updates.reserve(frame.num_columns() * 2);
  size_t changed = 0;
  size_t filled = 0;
  for (size_t p = 0; p < frame.num_columns(); ++p) {
    const std::string& name = frame.name(p);
    // Error columns are neither retyped nor filled, so a null there keeps meaning that no failure
    // was recorded.
    if (is_error_column(name)) continue;
    const ColumnPtr& source = frame.column(p);
    std::optional<DType> target;
    // A name's entry counts even when it is not a text (no type then); only without one is the
    // position's entry looked up.
    if (auto entry = by_name.find(name); entry != by_name.end()) {
      // Numbers start at 1, so the column at p = 0 is looked up as "1".
      target = type_from_name(entry->second);
    } else if (auto at = by_id.find(std::to_string(p + 1)); at != by_id.end()) {
      target = type_from_name(at->second);
    }
    ColumnPtr column = source;
    // A column that already has the requested type is not cast and gets no error column from this
    // stage.
    if (target && *target != source->dtype()) {
      ++changed;
      report.debug(fmt::format("Column '{}': changing type from {} to {}", name, dtype_name(source->dtype()),
                               dtype_name(*target)));
      auto converted = lenient_cast(source, *target, RowBlockOptions{});
      // Single cells that cannot be read become null; an error here means the cast as a whole
      // failed, and it ends the stage.
      if (!converted.ok()) return converted.error().wrap(fmt::format("Failed to convert column '{}'", name));
      column = *converted;
      // Strict mode uses the same lenient cast; the difference is that no error column is added.
      if (!strict) {
        std::string error_name = name + std::string(kErrorSuffix);
        ColumnPtr errors = cast_errors(*source, *column, frame.column(error_name));
        updates.emplace_back(std::move(error_name), std::move(errors));
      }
    }
    if (fill && has_fill_value(column->dtype())) {
      column = fill_nulls(column);
      ++filled;
    }
    // Columns that needed no change are passed on too, as the same shared column.
    updates.emplace_back(name, std::move(column));
  }
  report.info(fmt::format("Type application: changed {} types, filled NULLs in {} columns", changed, filled));
  auto next = with_columns(frame, std::move(updates));
  if (!next.ok()) return next.error().wrap("Failed to collect schema");
  return next;
}

}  // namespace gw::tf
