// Unit changes of Datetime columns: one pass over the values, nulls kept.
#include "frame/datetime_column.h"

#include <cstring>
#include <vector>

#include "frame/bitmap.h"

namespace gw {
namespace {

// Rewrites the int64 values of a Datetime column into a new column of equal length, leaving the
// source as it was. The public functions first hand back the same pointer when there is nothing to
// convert, then give map_values the metadata of the result and a function to apply to each value.
// Conversions between units go through microseconds.
template <typename F>
ColumnPtr map_values(const Column& column, DatetimeMeta meta, F&& fn) {
  const size_t n = column.size();
  std::vector<uint8_t> bytes(n * sizeof(int64_t));
  const int64_t* src = column.values<int64_t>();
  // Slots under nulls are converted too, so fn has to accept whatever int64 lies there.
  for (size_t i = 0; i < n; ++i) {
    const int64_t v = fn(src[i]);
    std::memcpy(bytes.data() + i * sizeof(int64_t), &v, sizeof v);
  }
  BufferPtr validity;
  if (column.null_count() > 0) {
    std::vector<uint8_t> bits(bitmap::bytes_for(n), 0);
    for (size_t i = 0; i < n; ++i) {
      if (column.is_valid(i)) bitmap::set(bits.data(), i);
    }
    validity = std::make_shared<const Buffer>(Buffer{std::move(bits)});
  }
  ColumnPtr out = std::make_shared<const Column>(DType::Datetime, n, 0, std::move(validity),
                                                 std::make_shared<const Buffer>(Buffer{std::move(bytes)}), nullptr);
  return meta == DatetimeMeta{} ? out : out->with_datetime(std::move(meta));
}

}  // namespace

ColumnPtr datetime_in_unit(const ColumnPtr& column, DatetimeUnit unit) {
  if (!column || column->dtype() != DType::Datetime || column->datetime().unit == unit) return column;
  const DatetimeUnit from = column->datetime().unit;
  DatetimeMeta meta = column->datetime();
  meta.unit = unit;
  // Nanoseconds to milliseconds floors twice, with the same result as one floor: 1'999'999 ns
  // gives 1'999 µs, then 1 ms.
  return map_values(*column, std::move(meta),
                    [&](int64_t v) { return datetime_from_micros(datetime_to_micros(v, from), unit); });
}

ColumnPtr datetime_wall_micros(const ColumnPtr& column) {
  if (!column || column->dtype() != DType::Datetime) return column;
  const DatetimeMeta& meta = column->datetime();
  if (meta == DatetimeMeta{}) return column;
  return map_values(*column, DatetimeMeta{}, [&](int64_t v) { return datetime_wall_micros(v, meta); });
}

}  // namespace gw
