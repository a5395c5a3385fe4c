// Bringing a Datetime column to another unit, for the code that joins or computes on date-times and
// needs one unit (microseconds, the frame's default): casts, expressions, the SQL filter's table.
// Writers never use it: they write each column in its own unit.
#pragma once

#include "frame/column.h"

namespace gw {

// The column's values counted in `unit`, its zone kept. Finer to coarser floors (nanoseconds to
// microseconds drops the last three digits); coarser to finer is exact up to the ends of the int64
// range, where values are held. Any other dtype, or a column already in `unit`, comes back as it is.
ColumnPtr datetime_in_unit(const ColumnPtr& column, DatetimeUnit unit);

// datetime_in_unit(column, Micros).
inline ColumnPtr datetime_as_micros(const ColumnPtr& column) {
  return datetime_in_unit(column, DatetimeUnit::Micros);
}

// The column as naive microsecond wall times: a zoned column's instants moved into its zone (an offset
// it cannot name counts as UTC), the zone dropped. What casts and computations on date-times see, so a
// comparison or a date taken from a zoned value uses the day and hour its text shows.
ColumnPtr datetime_wall_micros(const ColumnPtr& column);

}  // namespace gw
