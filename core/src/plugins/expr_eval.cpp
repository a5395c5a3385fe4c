// The expression evaluator: typed kernels over whole columns. An operand is a column of the current
// length (rows, or groups inside an aggregate) or a one-value column broadcast to every position.
#include "plugins/expr_eval.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "frame/bitmap.h"
#include "frame/builder.h"
#include "frame/cast.h"
#include "frame/datetime_column.h"
#include "settings/core_options.h"
#include "util/run_context.h"

namespace gw::plugins {
namespace {

// An operand as a column plus a flag. With `scalar` set the column holds exactly one value that
// stands for all positions, and a stride of 0 makes `i * stride` read element 0 each time. Without
// it the column has one value per position and the stride is 1. Kernels can so use one loop for
// both shapes.
struct Vec {
  ColumnPtr col;
  bool scalar = false;
  DType dtype() const { return col->dtype(); }
  size_t stride() const { return scalar ? 0 : 1; }
};

BufferPtr buffer(std::vector<uint8_t>&& bytes) { return std::make_shared<const Buffer>(Buffer{std::move(bytes)}); }

// Per-position validity as bytes (1 = present); empty when the column has no nulls.
std::vector<uint8_t> valid_bytes(const Column& c) {
  // An empty vector is the agreed sign for "no nulls". ValidView, pack_validity and make_fixed all
  // read it that way, so a column without nulls costs neither a byte array nor a bitmap.
  if (c.null_count() == 0) return {};
  std::vector<uint8_t> v(c.size());
  for (size_t i = 0; i < c.size(); ++i) v[i] = c.is_null(i) ? 0 : 1;
  return v;
}

// Validity bytes of an operand read at position i (with its stride), all present when empty.
struct ValidView {
  std::vector<uint8_t> bytes;
  size_t stride = 1;
  bool all() const { return bytes.empty(); }
  bool operator[](size_t i) const { return bytes.empty() || bytes[i * stride] != 0; }
};

ValidView valid_view(const Vec& v) { return ValidView{valid_bytes(*v.col), v.stride()}; }

// True when a one-value operand is null. arith and compare then know that the whole result is null
// and can skip the kernel.
bool scalar_null(const Vec& v) { return v.scalar && v.col->is_null(0); }

// Packs validity bytes into a bitmap buffer (null when every value is present).
BufferPtr pack_validity(const std::vector<uint8_t>& valid) {
  if (valid.empty()) return nullptr;
  // The bitmap starts with all bits clear, so the loop has to touch just the present positions.
  std::vector<uint8_t> bits(bitmap::bytes_for(valid.size()), 0);
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bitmap::set(bits.data(), i);
  }
  return buffer(std::move(bits));
}

template <typename T>
struct OutValues {
  // The vector zero-fills its bytes, so a slot that is not written holds 0. The finished bytes
  // move into the column's buffer without a copy.
  explicit OutValues(size_t n) : bytes(n * sizeof(T)) {}
  T* data() { return reinterpret_cast<T*>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

// Wraps computed values as a column with offset 0. `valid` must be empty (no nulls) or hold one
// byte for each of the n positions.
template <typename T>
ColumnPtr make_fixed(DType dtype, size_t n, OutValues<T>&& values, const std::vector<uint8_t>& valid) {
  return std::make_shared<const Column>(dtype, n, 0, pack_validity(valid), buffer(std::move(values.bytes)), nullptr);
}

// Turns a literal into a one-value operand. Dates have no literal kind here: they arrive as text
// and are cast later by compare, align or fill_nulls. A value of no listed kind becomes a single
// untyped null.
Vec scalar_of(const Value& v) {
  if (const auto* b = std::get_if<bool>(&v)) return {make_bool_column({*b}), true};
  if (const auto* i = std::get_if<int64_t>(&v)) return {make_int64_column({*i}), true};
  if (const auto* d = std::get_if<double>(&v)) return {make_float64_column({*d}), true};
  if (const auto* s = std::get_if<std::string>(&v)) return {make_string_column({*s}), true};
  return {Column::nulls(DType::Null, 1), true};
}

// A one-value column repeated n times.
ColumnPtr broadcast(const ColumnPtr& one, size_t n) {
  // A column that already has n values is shared, not copied, which covers n = 1.
  if (one->size() == n) return one;
  // The null test comes before the value is read, because what is stored under a null has no
  // meaning.
  if (one->is_null(0)) return Column::nulls(one->dtype(), n);
  const int w = fixed_width(one->dtype());
  if (w > 0) {
    std::vector<uint8_t> bytes(n * static_cast<size_t>(w));
    // values<T>() counts the column's offset in elements of T, so read the element at its own width.
    const uint8_t* elem = nullptr;
    switch (w) {
      case 1: elem = one->values<uint8_t>(); break;
      case 2: elem = reinterpret_cast<const uint8_t*>(one->values<uint16_t>()); break;
      case 4: elem = reinterpret_cast<const uint8_t*>(one->values<uint32_t>()); break;
      default: elem = reinterpret_cast<const uint8_t*>(one->values<uint64_t>()); break;
    }
    for (size_t i = 0; i < n; ++i) std::memcpy(bytes.data() + i * static_cast<size_t>(w), elem, static_cast<size_t>(w));
    return std::make_shared<const Column>(one->dtype(), n, 0, nullptr, buffer(std::move(bytes)), nullptr);
  }
  if (one->dtype() == DType::String) {
    const std::string_view s = one->string_at(0);
    StringColumnBuilder b(n, n * s.size());
    for (size_t i = 0; i < n; ++i) b.append(s);
    return b.finish();
  }
  // Types that are neither fixed-width nor String are repeated by gathering row 0 n times.
  return one->take(std::vector<size_t>(n, 0));
}

// Last step of an evaluation, and of an aggregate's argument: a scalar is expanded to n values,
// any other operand already has its full length.
ColumnPtr materialize(const Vec& v, size_t n) { return v.scalar ? broadcast(v.col, n) : v.col; }

// Casts an operand but keeps its scalar flag, so a constant is converted once and not per row.
// Lenient mode turns a value that does not convert into null, which callers have to expect after
// the cast.
Result<Vec> cast_vec(const Vec& v, DType to) {
  if (v.dtype() == to) return v;
  GW_ASSIGN_OR_RETURN(ColumnPtr c, cast(v.col, to, CastMode::Lenient));
  return Vec{std::move(c), v.scalar};
}

bool is_int_like(DType t) { return is_integer(t); }

// An Int64 operand as Float64 in one tight loop (the generic cast goes value by value).
Result<Vec> to_float64(const Vec& v) {
  if (v.dtype() != DType::Int64) return cast_vec(v, DType::Float64);
  const size_t n = v.col->size();
  const int64_t* p = v.col->values<int64_t>();
  OutValues<double> out(n);
  double* po = out.data();
  // Values stored under nulls are converted too, which does no harm since the validity is carried
  // over. Integers beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
  for (size_t i = 0; i < n; ++i) po[i] = static_cast<double>(p[i]);
  return Vec{make_fixed(DType::Float64, n, std::move(out), valid_bytes(*v.col)), v.scalar};
}

// Integers to Int64, floats to Float64 (a UInt64 value beyond the Int64 range becomes null).
Result<Vec> normalize_numeric(const Vec& v) {
  if (is_integer(v.dtype())) return cast_vec(v, DType::Int64);
  if (is_float(v.dtype())) return cast_vec(v, DType::Float64);
  // Types that are not numeric pass through unchanged, so the caller must check the type
  // afterwards and can name it in its error.
  return v;
}

// out[i] = f(a[i], b[i]) over two fixed-width operands; f returns false for a null result.
template <typename T, typename U, typename R, typename F>
ColumnPtr binary_kernel(DType out_type, const Vec& a, const Vec& b, size_t len, F f) {
  const T* pa = a.col->values<T>();
  const U* pb = b.col->values<U>();
  const size_t sa = a.stride(), sb = b.stride();
  OutValues<R> out(len);
  R* po = out.data();
  bool any_bad = false;
  // The first pass calls f at all positions, null ones included, so f must cope with any stored
  // value, such as a divisor of 0 under a null. `|=` evaluates f each time and keeps the loop free
  // of branches on validity.
  for (size_t i = 0; i < len; ++i) any_bad |= !f(pa[i * sa], pb[i * sb], po[i]);
  std::vector<uint8_t> valid;
  // The second pass runs when an operand has nulls or some f failed. The first pass kept one flag
  // for the whole column, so f is called again per position to learn where it failed. This needs
  // an f that gives the same answer for the same input. For 9223372036854775807 + 1 the output
  // slot holds a wrapped number, but its validity is 0.
  if (any_bad || a.col->null_count() || b.col->null_count()) {
    const ValidView va = valid_view(a), vb = valid_view(b);
    valid.assign(len, 1);
    for (size_t i = 0; i < len; ++i) {
      R tmp{};
      valid[i] = va[i] && vb[i] && f(pa[i * sa], pb[i * sb], tmp);
    }
  }
  return make_fixed(out_type, len, std::move(out), valid);
}

template <typename T, typename R, typename F>
ColumnPtr unary_kernel(DType out_type, const Vec& a, F f) {
  // The result takes its length from the operand, so a scalar gives one value and no stride is
  // needed. The two passes work as in binary_kernel.
  const size_t len = a.col->size();
  const T* pa = a.col->values<T>();
  OutValues<R> out(len);
  R* po = out.data();
  bool any_bad = false;
  for (size_t i = 0; i < len; ++i) any_bad |= !f(pa[i], po[i]);
  std::vector<uint8_t> valid;
  if (any_bad || a.col->null_count()) {
    valid.assign(len, 1);
    for (size_t i = 0; i < len; ++i) {
      R tmp{};
      valid[i] = !a.col->is_null(i) && f(pa[i], tmp);
    }
  }
  return make_fixed(out_type, len, std::move(out), valid);
}

std::string_view arith_symbol(ArithOp op) {
  // Indexed by the enum's numeric value, so the symbols must stand in the order in which ArithOp
  // declares its operators.
  static constexpr std::string_view kSym[] = {"+", "-", "*", "/"};
  return kSym[static_cast<int>(op)];
}

std::string_view cmp_symbol(CmpOp op) {
  // Must follow the declared order of CmpOp. A mismatch would put the wrong operator into
  // compare's error text without any other sign.
  static constexpr std::string_view kSym[] = {"=", "!=", "<", "<=", ">", ">="};
  return kSym[static_cast<int>(op)];
}

// Two constants give one constant. Constant subexpressions are therefore computed once and
// expanded at the end by materialize.
size_t out_len(const Vec& a, const Vec& b, size_t len) { return a.scalar && b.scalar ? 1 : len; }

// An all-null result of type t in the shape the operator would have produced, so callers above can
// treat it like a computed one.
Vec null_result(DType t, const Vec& a, const Vec& b, size_t len) {
  const size_t n = out_len(a, b, len);
  return Vec{Column::nulls(t, n), a.scalar && b.scalar};
}

// Both sides are first brought to Int64 or Float64, which leaves two sets of kernels: integer ones
// that answer null where the result does not fit, and double ones. One float operand is enough to
// move the whole operation to Float64.
Result<Vec> arith(ArithOp op, Vec a, Vec b, size_t len) {
  GW_ASSIGN_OR_RETURN(a, normalize_numeric(a));
  GW_ASSIGN_OR_RETURN(b, normalize_numeric(b));
  const DType ta = a.dtype(), tb = b.dtype();
  const bool na = is_numeric(ta) || ta == DType::Null, nb = is_numeric(tb) || tb == DType::Null;
  if (!na || !nb) {
    return Error(fmt::format("cannot apply '{}' to {} and {}", arith_symbol(op), dtype_name(ta), dtype_name(tb)));
  }
  // An untyped null counts as an integer, so null + 1 is an Int64 null while null + 1.5 is a
  // Float64 null. The result type then depends on the operand types and not on the data.
  const bool both_int = (ta == DType::Int64 || ta == DType::Null) && (tb == DType::Int64 || tb == DType::Null);
  const DType out = both_int ? DType::Int64 : DType::Float64;
  // An untyped null or a null constant decides all positions at once. This return also keeps
  // operands of type Null away from the kernels, which read typed values. Null with Null stays
  // untyped.
  if (ta == DType::Null || tb == DType::Null || scalar_null(a) || scalar_null(b)) {
    return null_result(ta == DType::Null && tb == DType::Null ? DType::Null : out, a, b, len);
  }
  const size_t n = out_len(a, b, len);
  const bool scalar = a.scalar && b.scalar;
  if (both_int) {
    ColumnPtr c;
    switch (op) {
      case ArithOp::Add:
        c = binary_kernel<int64_t, int64_t, int64_t>(out, a, b, n, [](int64_t x, int64_t y, int64_t& r) {
          // The builtin reports true on overflow, so the negation makes such a position null
          // instead of a wrapped number. Sub and Mul follow the same rule.
          return !__builtin_add_overflow(x, y, &r);
        });
        break;
      case ArithOp::Sub:
        c = binary_kernel<int64_t, int64_t, int64_t>(out, a, b, n, [](int64_t x, int64_t y, int64_t& r) {
          return !__builtin_sub_overflow(x, y, &r);
        });
        break;
      case ArithOp::Mul:
        c = binary_kernel<int64_t, int64_t, int64_t>(out, a, b, n, [](int64_t x, int64_t y, int64_t& r) {
          return !__builtin_mul_overflow(x, y, &r);
        });
        break;
      case ArithOp::Div:
        c = binary_kernel<int64_t, int64_t, int64_t>(out, a, b, n, [](int64_t x, int64_t y, int64_t& r) {
          // Both cases are undefined in C++ and can trap on the processor: a zero divisor, and the
          // smallest value divided by -1, whose result does not fit. The test has to sit inside f,
          // because the kernel also runs f on values stored under nulls.
          if (y == 0 || (y == -1 && x == std::numeric_limits<int64_t>::min())) {
            r = 0;
            return false;
          }
          // Integer division stays in integers and truncates toward zero: 7 / 2 is 3 and -7 / 2 is
          // -3. A fraction needs at least one float operand.
          r = x / y;
          return true;
        });
        break;
    }
    return Vec{std::move(c), scalar};
  }
  // At least one side is Float64 here. That side passes through unchanged and an Int64 side is
  // converted.
  GW_ASSIGN_OR_RETURN(a, to_float64(a));
  GW_ASSIGN_OR_RETURN(b, to_float64(b));
  ColumnPtr c;
  switch (op) {
    case ArithOp::Add:
      c = binary_kernel<double, double, double>(out, a, b, n, [](double x, double y, double& r) { r = x + y; return true; });
      break;
    case ArithOp::Sub:
      c = binary_kernel<double, double, double>(out, a, b, n, [](double x, double y, double& r) { r = x - y; return true; });
      break;
    case ArithOp::Mul:
      c = binary_kernel<double, double, double>(out, a, b, n, [](double x, double y, double& r) { r = x * y; return true; });
      break;
    case ArithOp::Div:
      c = binary_kernel<double, double, double>(out, a, b, n, [](double x, double y, double& r) {
        // Unlike the integer case, a zero divisor gives infinity or NaN as a present value, not
        // null. The comparison also matches -0.0.
        if (y == 0) {
          // IEEE results, spelled out so that no division by zero is ever executed.
          if (x == 0 || std::isnan(x)) {
            r = std::numeric_limits<double>::quiet_NaN();
          } else {
            // copysign(1.0, y) reads the sign of the zero, which y == 0 does not distinguish. So 5
            // / 0.0 is +infinity, 5 / -0.0 is -infinity and -5 / -0.0 is +infinity again.
            r = std::copysign(std::numeric_limits<double>::infinity(), x) * std::copysign(1.0, y);
          }
        } else {
          r = x / y;
        }
        return true;
      });
      break;
  }
  return Vec{std::move(c), scalar};
}

// The operators themselves, so floats compare as IEEE 754 says: every comparison with NaN is false
// except !=, which is true.
template <typename T>
ColumnPtr compare_kernel(CmpOp op, const Vec& a, const Vec& b, size_t n) {
  // The operator is chosen once, outside the loop, and each predicate gets its own kernel. The
  // inner function always returns true, so nulls in the result come from the operands alone.
  auto run = [&](auto pred) {
    return binary_kernel<T, T, uint8_t>(DType::Boolean, a, b, n, [pred](T x, T y, uint8_t& r) {
      r = pred(x, y) ? 1 : 0;
      return true;
    });
  };
  switch (op) {
    case CmpOp::Eq: return run([](T x, T y) { return x == y; });
    case CmpOp::Ne: return run([](T x, T y) { return x != y; });
    case CmpOp::Lt: return run([](T x, T y) { return x < y; });
    case CmpOp::Le: return run([](T x, T y) { return x <= y; });
    case CmpOp::Gt: return run([](T x, T y) { return x > y; });
    case CmpOp::Ge: return run([](T x, T y) { return x >= y; });
  }
  return nullptr;
}

// Turns the three-way result of a string comparison into the operator's answer. Just the sign of c
// matters, not its size.
bool cmp_holds(CmpOp op, int c) {
  switch (op) {
    case CmpOp::Eq: return c == 0;
    case CmpOp::Ne: return c != 0;
    case CmpOp::Lt: return c < 0;
    case CmpOp::Le: return c <= 0;
    case CmpOp::Gt: return c > 0;
    case CmpOp::Ge: return c >= 0;
  }
  return false;
}

ColumnPtr compare_strings(CmpOp op, const Vec& a, const Vec& b, size_t n) {
  const Column& ca = *a.col;
  const Column& cb = *b.col;
  const size_t sa = a.stride(), sb = b.stride();
  OutValues<uint8_t> out(n);
  uint8_t* po = out.data();
  for (size_t i = 0; i < n; ++i) {
    // Text is ordered byte by byte as unsigned values, with no locale or case rules: "Z" sorts
    // before "a". The answer computed at a null position is masked by the validity below.
    const int c = ca.string_at(i * sa).compare(cb.string_at(i * sb));
    po[i] = cmp_holds(op, c) ? 1 : 0;
  }
  std::vector<uint8_t> valid;
  if (ca.null_count() || cb.null_count()) {
    const ValidView va = valid_view(a), vb = valid_view(b);
    valid.resize(n);
    for (size_t i = 0; i < n; ++i) valid[i] = va[i] && vb[i];
  }
  return make_fixed(DType::Boolean, n, std::move(out), valid);
}

// Types are reconciled in a fixed order: untyped null, text against a temporal type, Date against
// Datetime, then numbers, then equal types. Pairs left over are an error and are not compared as
// text.
Result<Vec> compare(CmpOp op, Vec a, Vec b, size_t len) {
  DType ta = a.dtype(), tb = b.dtype();
  const size_t n = out_len(a, b, len);
  const bool scalar = a.scalar && b.scalar;
  if (ta == DType::Null || tb == DType::Null) return null_result(DType::Boolean, a, b, len);
  // A text compared with a date or date-time is read as one.
  if (is_temporal(ta) && tb == DType::String) {
    // A text that cannot be read as the column's type becomes null, so comparing a date column
    // with such a constant gives null at all positions and not an error.
    GW_ASSIGN_OR_RETURN(b, cast_vec(b, ta));
  }
  if (is_temporal(tb) && ta == DType::String) {
    GW_ASSIGN_OR_RETURN(a, cast_vec(a, tb));
  }
  // ta and tb still hold the types from before the text casts, so this applies to a real Date and
  // Datetime pair. Both go to Datetime because the two types are stored with different widths.
  if ((ta == DType::Date && tb == DType::Datetime) || (ta == DType::Datetime && tb == DType::Date)) {
    GW_ASSIGN_OR_RETURN(a, cast_vec(a, DType::Datetime));
    GW_ASSIGN_OR_RETURN(b, cast_vec(b, DType::Datetime));
  }
  // The casts above may have changed both types, and the choices below depend on the current ones.
  ta = a.dtype();
  tb = b.dtype();
  // This has to follow the casts, since a text constant may have turned into null just now.
  if (scalar_null(a) || scalar_null(b)) return null_result(DType::Boolean, a, b, len);
  if (is_numeric(ta) && is_numeric(tb)) {
    GW_ASSIGN_OR_RETURN(a, normalize_numeric(a));
    GW_ASSIGN_OR_RETURN(b, normalize_numeric(b));
    // Two integer sides are compared as integers, which is exact. A mixed pair goes through
    // double, where 9007199254740993 and 9007199254740992.0 count as equal.
    if (a.dtype() == DType::Int64 && b.dtype() == DType::Int64) {
      return Vec{compare_kernel<int64_t>(op, a, b, n), scalar};
    }
    GW_ASSIGN_OR_RETURN(a, to_float64(a));
    GW_ASSIGN_OR_RETURN(b, to_float64(b));
    return Vec{compare_kernel<double>(op, a, b, n), scalar};
  }
  if (ta == tb) {
    switch (ta) {
      case DType::String: return Vec{compare_strings(op, a, b, n), scalar};
      case DType::Boolean: return Vec{compare_kernel<uint8_t>(op, a, b, n), scalar};
      // The kernel's type must match how the column stores its values: Date in 32 bits, the other
      // temporal types in 64. Another width would read across value boundaries.
      case DType::Date: return Vec{compare_kernel<int32_t>(op, a, b, n), scalar};
      case DType::Datetime:
      case DType::Time:
      case DType::Duration: return Vec{compare_kernel<int64_t>(op, a, b, n), scalar};
      default: break;
    }
  }
  return Error(fmt::format("cannot compare {} with {} using '{}'", dtype_name(ta), dtype_name(tb), cmp_symbol(op)));
}

// An untyped null is accepted next to Boolean, because it stands for an unknown truth value and
// truth_values maps it to 2.
Status require_logic(const Vec& v, std::string_view op) {
  if (v.dtype() == DType::Boolean || v.dtype() == DType::Null) return Status::success();
  return Error(fmt::format("'{}' needs boolean operands, got {}", op, dtype_name(v.dtype())));
}

// Truth of each position: 1 true, 0 false, 2 null.
std::vector<uint8_t> truth_values(const Vec& v) {
  // The result is as long as the operand's own column, so it has one entry for a scalar, and
  // callers must index it with the operand's stride.
  const size_t n = v.col->size();
  std::vector<uint8_t> t(n, 2);
  if (v.dtype() == DType::Null) return t;
  const uint8_t* p = v.col->values<uint8_t>();
  const bool nulls = v.col->null_count() != 0;
  for (size_t i = 0; i < n; ++i) t[i] = (nulls && v.col->is_null(i)) ? 2 : (p[i] ? 1 : 0);
  return t;
}

// Inverse of truth_values. A null position stores 0 as its value, and the validity is built only
// if a 2 occurs, which keeps "empty means no nulls".
ColumnPtr bool_from_truth(const std::vector<uint8_t>& t) {
  const size_t n = t.size();
  OutValues<uint8_t> out(n);
  std::vector<uint8_t> valid;
  bool any_null = false;
  for (size_t i = 0; i < n; ++i) {
    out.data()[i] = t[i] == 1;
    any_null |= t[i] == 2;
  }
  if (any_null) {
    valid.resize(n);
    for (size_t i = 0; i < n; ++i) valid[i] = t[i] != 2;
  }
  return make_fixed(DType::Boolean, n, std::move(out), valid);
}

// Three-valued logic. Both operands arrive fully evaluated, so nothing is short-circuited: an
// error in the right operand fails the expression even where the left side already decides the
// answer.
Result<Vec> logic(bool is_and, const Vec& a, const Vec& b, size_t len) {
  GW_RETURN_IF_ERROR(require_logic(a, is_and ? "and" : "or"));
  GW_RETURN_IF_ERROR(require_logic(b, is_and ? "and" : "or"));
  const size_t n = out_len(a, b, len);
  const std::vector<uint8_t> ta = truth_values(a), tb = truth_values(b);
  const size_t sa = a.stride(), sb = b.stride();
  std::vector<uint8_t> t(n);
  const uint8_t dominant = is_and ? 0 : 1;  // false decides an and, true decides an or
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = ta[i * sa], y = tb[i * sb];
    // The deciding value is tested before null, so `false and null` is false and `true or null` is
    // true. With the tests swapped both would become null. `true and null` reaches the next branch
    // and is null.
    if (x == dominant || y == dominant) {
      t[i] = dominant;
    } else if (x == 2 || y == 2) {
      t[i] = 2;
    } else {
      // Neither side is null or deciding, so both hold the other value: 1 for and, 0 for or.
      t[i] = static_cast<uint8_t>(1 - dominant);
    }
  }
  return Vec{bool_from_truth(t), a.scalar && b.scalar};
}

// The common type of two operands of if/coalesce/fill, or an error.
Result<DType> unify(DType a, DType b) {
  // Equal types are widened too: two Int32 operands give Int64 and two Float32 give Float64, in
  // line with what arithmetic produces.
  if (a == b) return is_integer(a) ? DType::Int64 : (a == DType::Float32 ? DType::Float64 : a);
  // Calling unify with the same type twice reuses the widening rule above, so Null with Int32
  // gives Int64 and not Int32.
  if (a == DType::Null) return unify(b, b);
  if (b == DType::Null) return unify(a, a);
  if (is_numeric(a) && is_numeric(b)) return is_int_like(a) && is_int_like(b) ? DType::Int64 : DType::Float64;
  // Text next to a temporal type is read as that type. Text next to a number or a boolean is not
  // converted and ends in the error below.
  if (is_temporal(a) && b == DType::String) return a;
  if (is_temporal(b) && a == DType::String) return b;
  if ((a == DType::Date && b == DType::Datetime) || (a == DType::Datetime && b == DType::Date)) return DType::Datetime;
  return Error(fmt::format("incompatible types {} and {}", dtype_name(a), dtype_name(b)));
}

// take_a[i] ? a[i] : b[i], both of one dtype; positions read with each operand's stride.
Result<ColumnPtr> blend(const std::vector<uint8_t>& take_a, size_t mask_stride, const Vec& a, const Vec& b, size_t n) {
  // The caller must have brought both operands to one dtype, through align or fill_nulls, since
  // b's buffer is read with a's type. The mask has its own stride because a constant condition has
  // one entry.
  const DType t = a.dtype();
  const ValidView va = valid_view(a), vb = valid_view(b);
  const size_t sa = a.stride(), sb = b.stride();
  std::vector<uint8_t> valid;
  if (!va.all() || !vb.all()) {
    valid.resize(n);
    // Validity follows the chosen side, and a null on the other side does not matter. With a =
    // [null, 2], b = [10, null] and take_a = [0, 1] the result is [10, 2] with no null.
    for (size_t i = 0; i < n; ++i) valid[i] = take_a[i * mask_stride] ? va[i] : vb[i];
  }
  if (t == DType::Null) return Column::nulls(DType::Null, n);
  const int w = fixed_width(t);
  if (w > 0) {
    // Values are copied as unsigned integers of the same width, so one loop serves for example
    // Int64, Float64 and Datetime. No arithmetic takes place, and bit patterns such as NaN survive
    // unchanged. The tag argument carries just its type.
    auto run = [&](auto tag) -> ColumnPtr {
      using T = decltype(tag);
      const T* pa = a.col->values<T>();
      const T* pb = b.col->values<T>();
      OutValues<T> out(n);
      T* po = out.data();
      for (size_t i = 0; i < n; ++i) po[i] = take_a[i * mask_stride] ? pa[i * sa] : pb[i * sb];
      return make_fixed(t, n, std::move(out), valid);
    };
    switch (w) {
      case 1: return run(uint8_t{});
      case 2: return run(uint16_t{});
      case 4: return run(uint32_t{});
      default: return run(uint64_t{});
    }
  }
  if (t == DType::String) {
    StringColumnBuilder sb_out(n);
    for (size_t i = 0; i < n; ++i) {
      const bool from_a = take_a[i * mask_stride] != 0;
      const bool ok = valid.empty() || valid[i];
      if (!ok) {
        sb_out.append_null();
      } else {
        sb_out.append(from_a ? a.col->string_at(i * sa) : b.col->string_at(i * sb));
      }
    }
    return sb_out.finish();
  }
  return Error(fmt::format("values of type {} cannot be chosen between", dtype_name(t)));
}

// Both operands converted to their common type.
Status align(Vec& a, Vec& b) {
  // unify runs before either operand is changed, so its error names the types the operands came
  // with.
  GW_ASSIGN_OR_RETURN(const DType t, unify(a.dtype(), b.dtype()));
  GW_ASSIGN_OR_RETURN(a, cast_vec(a, t));
  GW_ASSIGN_OR_RETURN(b, cast_vec(b, t));
  return Status::success();
}

// ---- aggregation ----

// Reduction target: one slot per group (or one slot for the whole frame).
struct Slots {
  // When set, it must give one id per row, each below `count`. The reductions index their result
  // arrays with it and do no bounds check.
  const uint32_t* ids = nullptr;  // null: every row in slot 0
  size_t count = 1;
  uint32_t of(size_t row) const { return ids ? ids[row] : 0; }
};

ColumnPtr count_rows(size_t n, const Slots& s) {
  OutValues<int64_t> out(s.count);
  // Slots start at 0, so with no rows the count is 0 and not null. Rows are counted whatever they
  // contain, unlike Func::Count, which skips nulls.
  std::fill_n(out.data(), s.count, 0);
  for (size_t i = 0; i < n; ++i) ++out.data()[s.of(i)];
  return make_fixed(DType::Int64, s.count, std::move(out), {});
}

// Index of the chosen row per slot (SIZE_MAX: none), gathered from the column afterwards.
ColumnPtr take_per_slot(const ColumnPtr& col, const std::vector<size_t>& rows) { return col->take(rows); }

template <typename T, typename Better>
std::vector<size_t> best_rows(const Column& c, const Slots& s, Better better) {
  // Row numbers are collected instead of values, so the winner can be gathered from the column
  // with its type intact, dates included. A slot without a present value keeps SIZE_MAX.
  std::vector<size_t> best(s.count, SIZE_MAX);
  const T* p = c.values<T>();
  const bool nulls = c.null_count() != 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (nulls && c.is_null(i)) continue;
    size_t& b = best[s.of(i)];
    // `better` must be strict, so that among equal values the earliest row stays chosen.
    if (b == SIZE_MAX || better(p[i], p[b])) b = i;
  }
  return best;
}

Result<ColumnPtr> min_max(const ColumnPtr& raw, const Slots& s, bool is_min) {
  ColumnPtr c = raw;
  if (is_integer(c->dtype())) {
    // Integers are compared and returned as Int64, so the min of an Int32 column is an Int64. A
    // UInt64 value beyond that range becomes null in the cast and is skipped.
    GW_ASSIGN_OR_RETURN(c, cast(c, DType::Int64, CastMode::Lenient));
  }
  if (c->dtype() == DType::Float32) {
    GW_ASSIGN_OR_RETURN(c, cast(c, DType::Float64, CastMode::Lenient));
  }
  std::vector<size_t> rows;
  auto pick = [is_min](auto x, auto y) { return is_min ? x < y : y < x; };
  switch (c->dtype()) {
    case DType::Null: return Column::nulls(DType::Null, s.count);
    case DType::Int64:
    case DType::Datetime:
    case DType::Time:
    case DType::Duration: rows = best_rows<int64_t>(*c, s, pick); break;
    case DType::Date: rows = best_rows<int32_t>(*c, s, pick); break;
    case DType::Boolean: rows = best_rows<uint8_t>(*c, s, pick); break;
    case DType::Float64:
      // NaN is passed over unless a group holds nothing else.
      rows = best_rows<double>(*c, s, [is_min](double x, double y) {
        // A NaN x never replaces the current best, and a NaN best gives way to the first real
        // number. For NaN, 3, 1 with min the best moves from NaN to 3 to 1. With nothing but NaN
        // the first row stays and the result is NaN.
        if (std::isnan(x)) return false;
        if (std::isnan(y)) return true;
        return is_min ? x < y : y < x;
      });
      break;
    case DType::String: {
      // Strings keep their own loop because best_rows reads fixed-width values. The order is the
      // same byte order that compare_strings uses, and equal texts keep the earlier row.
      rows.assign(s.count, SIZE_MAX);
      for (size_t i = 0; i < c->size(); ++i) {
        if (c->is_null(i)) continue;
        size_t& b = rows[s.of(i)];
        if (b == SIZE_MAX) {
          b = i;
          continue;
        }
        const int r = c->string_at(i).compare(c->string_at(b));
        if (is_min ? r < 0 : r > 0) b = i;
      }
      break;
    }
    default:
      return Error(fmt::format("{} needs comparable values, got {}", is_min ? "min" : "max", dtype_name(c->dtype())));
  }
  return take_per_slot(c, rows);
}

// Sums of floats are Float64, other sums are Int64, and averages are Float64 throughout. A slot
// without present values sums to 0 but has a null average, and the branches for Null, float and
// integer input all keep that rule.
Result<ColumnPtr> sum_or_avg(const ColumnPtr& raw, const Slots& s, bool avg) {
  const DType t = raw->dtype();
  const std::string_view name = avg ? "avg" : "sum";
  if (!(is_numeric(t) || t == DType::Boolean || t == DType::Null)) {
    return Error(fmt::format("{} needs numbers, got {}", name, dtype_name(t)));
  }
  std::vector<int64_t> counts(s.count, 0);
  const bool nulls = raw->null_count() != 0;
  if (t == DType::Null) {
    if (!avg) {
      OutValues<int64_t> zero(s.count);
      std::fill_n(zero.data(), s.count, 0);
      return make_fixed(DType::Int64, s.count, std::move(zero), {});
    }
    return Column::nulls(DType::Float64, s.count);
  }
  if (is_float(t)) {
    GW_ASSIGN_OR_RETURN(ColumnPtr c, cast(raw, DType::Float64, CastMode::Lenient));
    const double* p = c->values<double>();
    OutValues<double> out(s.count);
    std::fill_n(out.data(), s.count, 0.0);
    for (size_t i = 0; i < c->size(); ++i) {
      if (nulls && c->is_null(i)) continue;
      const uint32_t g = s.of(i);
      out.data()[g] += p[i];
      ++counts[g];
    }
    std::vector<uint8_t> valid;
    // A sum leaves `valid` empty, so a slot without values shows its initial 0.0. An average marks
    // such a slot null and skips the division by a zero count.
    if (avg) {
      valid.assign(s.count, 1);
      for (size_t g = 0; g < s.count; ++g) {
        if (counts[g] == 0) {
          valid[g] = 0;
        } else {
          out.data()[g] /= static_cast<double>(counts[g]);
        }
      }
    }
    return make_fixed(DType::Float64, s.count, std::move(out), valid);
  }
  GW_ASSIGN_OR_RETURN(ColumnPtr c, cast(raw, DType::Int64, CastMode::Lenient));
  // Nulls are counted again after the cast, because it can add some: a UInt64 value beyond the
  // Int64 range is left out of the sum.
  const bool cnulls = c->null_count() != 0;
  const int64_t* p = c->values<int64_t>();
  // With 128 bits an interim overflow does no harm: 9223372036854775807 + 1 - 1 ends in range and
  // is returned. Overflowing the accumulator itself would take at least 2^64 rows.
  std::vector<__int128> acc(s.count, 0);
  for (size_t i = 0; i < c->size(); ++i) {
    if (cnulls && c->is_null(i)) continue;
    const uint32_t g = s.of(i);
    acc[g] += p[i];
    ++counts[g];
  }
  std::vector<uint8_t> valid(s.count, 1);
  bool any_null = false;
  if (avg) {
    OutValues<double> out(s.count);
    for (size_t g = 0; g < s.count; ++g) {
      if (counts[g] == 0) {
        valid[g] = 0;
        any_null = true;
        out.data()[g] = 0;
      } else {
        // The average divides the 128-bit sum, so it exists even where the Int64 sum would be
        // null, as for two values of 9223372036854775807.
        out.data()[g] = static_cast<double>(acc[g]) / static_cast<double>(counts[g]);
      }
    }
    // Clearing the vector returns to "empty means no nulls", so the column gets no bitmap.
    if (!any_null) valid.clear();
    return make_fixed(DType::Float64, s.count, std::move(out), valid);
  }
  OutValues<int64_t> out(s.count);
  for (size_t g = 0; g < s.count; ++g) {
    // The range is checked on the final total alone. A total that does not fit becomes null,
    // matching integer overflow in arith.
    const bool fits = acc[g] >= std::numeric_limits<int64_t>::min() && acc[g] <= std::numeric_limits<int64_t>::max();
    out.data()[g] = fits ? static_cast<int64_t>(acc[g]) : 0;
    if (!fits) {
      valid[g] = 0;
      any_null = true;
    }
  }
  if (!any_null) valid.clear();
  return make_fixed(DType::Int64, s.count, std::move(out), valid);
}

Result<ColumnPtr> median(const ColumnPtr& raw, const Slots& s) {
  const DType t = raw->dtype();
  if (t == DType::Null) return Column::nulls(DType::Float64, s.count);
  if (!(is_numeric(t) || t == DType::Boolean)) return Error(fmt::format("median needs numbers, got {}", dtype_name(t)));
  GW_ASSIGN_OR_RETURN(ColumnPtr c, cast(raw, DType::Float64, CastMode::Lenient));
  const double* p = c->values<double>();
  const bool nulls = c->null_count() != 0;
  // Bucket the present values by slot (counting sort), then select the middle of each bucket.
  std::vector<size_t> start(s.count + 1, 0);
  for (size_t i = 0; i < c->size(); ++i) {
    // Counts go one place to the right so that the running sum below turns them into start
    // offsets. For slots [0, 1, 0] start is [0, 2, 1] and then [0, 2, 3]: slot 0 owns values 0 to
    // 1 and slot 1 owns value 2.
    if (!(nulls && c->is_null(i))) ++start[s.of(i) + 1];
  }
  for (size_t g = 0; g < s.count; ++g) start[g + 1] += start[g];
  std::vector<double> values(start[s.count]);
  // A separate write cursor per slot. `start` must stay unchanged, as it gives the bounds of each
  // bucket below.
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  for (size_t i = 0; i < c->size(); ++i) {
    if (!(nulls && c->is_null(i))) values[fill[s.of(i)]++] = p[i];
  }
  OutValues<double> out(s.count);
  std::vector<uint8_t> valid(s.count, 1);
  bool any_null = false;
  for (size_t g = 0; g < s.count; ++g) {
    double* b = values.data() + start[g];
    const size_t k = start[g + 1] - start[g];
    if (k == 0) {
      valid[g] = 0;
      any_null = true;
      out.data()[g] = 0;
      continue;
    }
    // A plain `<` is no valid ordering once NaN occurs, and nth_element would then be undefined.
    // Placing NaN after all numbers gives a consistent order.
    auto lt = [](double x, double y) { return std::isnan(y) ? !std::isnan(x) : x < y; };  // NaN last
    // Partial selection is enough, as a full sort is not needed: afterwards b[k / 2] is in its
    // sorted place and nothing before it is larger. Just the local copy is reordered.
    std::nth_element(b, b + k / 2, b + k, lt);
    double m = b[k / 2];
    if (k % 2 == 0) {
      // For an even count the lower middle value is the largest of the left half. For 4, 1, 3, 2
      // the upper middle is 3, the lower is 2 and the median is 2 + (3 - 2) / 2 = 2.5. Adding half
      // the difference avoids an overflow that summing two huge values of one sign could cause.
      const double lower = *std::max_element(b, b + k / 2, lt);
      m = lower + (m - lower) / 2;
    }
    out.data()[g] = m;
  }
  if (!any_null) valid.clear();
  return make_fixed(DType::Float64, s.count, std::move(out), valid);
}

// Reduces a column with one value per row to one value per slot. The column must already be
// expanded to the row count, because scalars are not recognised here.
Result<ColumnPtr> aggregate(Func f, const ColumnPtr& c, const Slots& s) {
  switch (f) {
    case Func::Count: {
      OutValues<int64_t> out(s.count);
      std::fill_n(out.data(), s.count, 0);
      const bool nulls = c->null_count() != 0;
      for (size_t i = 0; i < c->size(); ++i) {
        if (!(nulls && c->is_null(i))) ++out.data()[s.of(i)];
      }
      return make_fixed(DType::Int64, s.count, std::move(out), {});
    }
    case Func::Sum: return sum_or_avg(c, s, false);
    case Func::Avg: return sum_or_avg(c, s, true);
    case Func::Min: return min_max(c, s, true);
    case Func::Max: return min_max(c, s, false);
    case Func::Median: return median(c, s);
    case Func::First:
    case Func::Last: {
      std::vector<size_t> rows(s.count, SIZE_MAX);
      for (size_t i = 0; i < c->size(); ++i) {
        size_t& r = rows[s.of(i)];
        // First and Last go by position and do not skip nulls: if a group's first row is null,
        // that row is still the one chosen. The column is gathered without a cast, so its type
        // stays as it is.
        if (f == Func::Last || r == SIZE_MAX) r = i;
      }
      return take_per_slot(c, rows);
    }
    default: return Error("not an aggregation");
  }
}

// ---- the tree walk ----

// Bounds on what text functions may build: an expression a few bytes long can otherwise double a
// text per step and grow it past any memory.
struct TextLimits {
  uint64_t value_bytes;  // one result value
  uint64_t step_bytes;   // all text results of one evaluation together

  static TextLimits from_settings() {
    const LimitsSettings l = settings::core_settings()->limits;
    // The step limit is set in MiB and kept in bytes: the shift by 20 turns 64 into 67108864.
    return {l.expression_max_value_bytes, l.expression_max_step_mb << 20};
  }
};

// Walks the tree recursively and returns a Vec per node. One object serves one evaluation, since
// the text total in step_bytes_ keeps growing and is not reset. The frame and the grouping are
// borrowed and must outlive it.
class Evaluator {
 public:
  Evaluator(const DataFrame& frame, const Grouping* groups)
      : frame_(frame), groups_(groups), limits_(TextLimits::from_settings()) {}

  // `grouped`: positions are groups (column references must be inside an aggregation).
  Result<Vec> eval(const Node& n, bool grouped) {
    // The number of positions that non-scalar operands have at this level. The grouping is
    // dereferenced just when `grouped` is set, so a null grouping is allowed as long as evaluation
    // starts per row.
    const size_t len = grouped ? groups_->count() : frame_.num_rows();
    switch (n.kind) {
      case NodeKind::Literal: return scalar_of(n.literal);
      case NodeKind::Column: {
        // A group has many values of a column, so a bare reference has no single answer. Inside an
        // aggregation the argument is evaluated with `grouped` false, and the reference is
        // allowed.
        if (grouped) return Error(fmt::format("column '{}' must be inside an aggregation function", n.name));
        ColumnPtr c = frame_.column(n.name);
        if (!c) return Error(fmt::format("column '{}' not found", n.name));
        // Expressions compute on date-times as microsecond wall times, whatever a column's unit and zone.
        return Vec{datetime_wall_micros(c), false};
      }
      case NodeKind::Negate: {
        GW_ASSIGN_OR_RETURN(Vec v, eval(*n.children[0], grouped));
        return negate_or_abs(v, false);
      }
      case NodeKind::Not: {
        GW_ASSIGN_OR_RETURN(Vec v, eval(*n.children[0], grouped));
        GW_RETURN_IF_ERROR(require_logic(v, "not"));
        std::vector<uint8_t> t = truth_values(v);
        // 0 and 1 swap and 2 stays, so `not null` is null.
        for (auto& x : t) x = x == 2 ? 2 : static_cast<uint8_t>(1 - x);
        return Vec{bool_from_truth(t), v.scalar};
      }
      case NodeKind::Arith: {
        GW_ASSIGN_OR_RETURN(Vec acc, eval(*n.children[0], grouped));
        // Folds from the left, with operator k - 1 standing before child k: 10 - 4 - 3 is computed
        // as (10 - 4) - 3 = 3. There must be one operator fewer than children.
        for (size_t k = 1; k < n.children.size(); ++k) {
          GW_ASSIGN_OR_RETURN(Vec next, eval(*n.children[k], grouped));
          GW_ASSIGN_OR_RETURN(acc, arith(n.arith_ops[k - 1], std::move(acc), std::move(next), len));
        }
        return acc;
      }
      case NodeKind::And:
      case NodeKind::Or: {
        GW_ASSIGN_OR_RETURN(Vec acc, eval(*n.children[0], grouped));
        for (size_t k = 1; k < n.children.size(); ++k) {
          GW_ASSIGN_OR_RETURN(Vec next, eval(*n.children[k], grouped));
          GW_ASSIGN_OR_RETURN(acc, logic(n.kind == NodeKind::And, acc, next, len));
        }
        return acc;
      }
      case NodeKind::Compare: {
        GW_ASSIGN_OR_RETURN(Vec a, eval(*n.children[0], grouped));
        GW_ASSIGN_OR_RETURN(Vec b, eval(*n.children[1], grouped));
        return compare(n.cmp, std::move(a), std::move(b), len);
      }
      case NodeKind::If: return eval_if(n, grouped, len);
      case NodeKind::CountRows: {
        // Three shapes of one count: a value per group at group level, the row's own group size
        // when evaluated per row inside a group's aggregate, and otherwise a single constant for
        // the whole frame.
        if (grouped) return Vec{count_rows(frame_.num_rows(), slots(true)), false};
        if (rows_of_groups_) return Vec{spread_to_rows(count_rows(frame_.num_rows(), slots(true))), false};
        return Vec{make_int64_column({static_cast<int64_t>(frame_.num_rows())}), true};
      }
      case NodeKind::Cast: {
        GW_ASSIGN_OR_RETURN(Vec v, eval(*n.children[0], grouped));
        return cast_vec(v, n.cast_to);
      }
      case NodeKind::Call: return eval_call(n, grouped, len);
    }
    return Error("unknown expression node");
  }

 private:
  Slots slots(bool grouped) const {
    // The defaults describe one slot for the whole frame. With groups, ids points into the
    // grouping's own storage and is valid as long as that lives.
    Slots s;
    if (grouped) {
      s.ids = groups_->ids.data();
      s.count = groups_->count();
    }
    return s;
  }

  Result<Vec> negate_or_abs(Vec v, bool abs) {
    GW_ASSIGN_OR_RETURN(v, normalize_numeric(v));
    const std::string_view what = abs ? "abs" : "unary '-'";
    if (v.dtype() == DType::Null) return v;
    if (v.dtype() == DType::Int64) {
      ColumnPtr c = unary_kernel<int64_t, int64_t>(DType::Int64, v, [abs](int64_t x, int64_t& r) {
        // The smallest Int64 has no positive counterpart, and negating it is undefined. The comma
        // expression stores 0 and returns false, so both abs and unary minus give null there.
        if (x == std::numeric_limits<int64_t>::min()) return r = 0, false;
        r = (abs && x >= 0) ? x : -x;
        return true;
      });
      return Vec{std::move(c), v.scalar};
    }
    if (v.dtype() == DType::Float64) {
      ColumnPtr c = unary_kernel<double, double>(DType::Float64, v, [abs](double x, double& r) {
        r = abs ? std::fabs(x) : -x;
        return true;
      });
      return Vec{std::move(c), v.scalar};
    }
    return Error(fmt::format("cannot apply {} to {}", what, dtype_name(v.dtype())));
  }

  Result<Vec> eval_if(const Node& n, bool grouped, size_t len) {
    GW_ASSIGN_OR_RETURN(Vec cond, eval(*n.children[0], grouped));
    if (cond.dtype() != DType::Boolean && cond.dtype() != DType::Null) {
      return Error(fmt::format("if condition must be boolean, got {}", dtype_name(cond.dtype())));
    }
    GW_ASSIGN_OR_RETURN(Vec a, eval(*n.children[1], grouped));
    // Both branches are computed for all positions before the choice. An error in either one fails
    // the expression, but a null in the unchosen branch has no effect: in if(y = 0, 0, x / y) with
    // integers the division gives null where y is 0, and the 0 is taken instead.
    GW_ASSIGN_OR_RETURN(Vec b, eval(*n.children[2], grouped));
    GW_RETURN_IF_ERROR(align(a, b));
    const bool scalar = cond.scalar && a.scalar && b.scalar;
    // The result is one value only if the condition and both branches are constants. A constant
    // condition over a column still needs the full length.
    const size_t out = scalar ? 1 : len;
    std::vector<uint8_t> take = truth_values(cond);
    for (auto& x : take) x = x == 1;  // a null condition takes the else branch
    GW_ASSIGN_OR_RETURN(ColumnPtr c, blend(take, cond.stride(), a, b, out));
    return Vec{std::move(c), scalar};
  }

  Result<Vec> eval_call(const Node& n, bool grouped, size_t len) {
    if (is_aggregation(n.func)) {
      // The argument is computed per row, then reduced per group (or over the whole frame). Inside
      // the argument of a per-group aggregate, a nested aggregate reduces over the row's own group.
      const bool nested_in_group = !grouped && rows_of_groups_;
      const bool saved = rows_of_groups_;
      // For sum(x - avg(x)) per group the outer call sets the flag and evaluates its argument per
      // row. The inner avg sees the flag, reduces per group and is spread back to the rows. A
      // group with x = 1, 3 has the average 2, the differences -1 and 1, and the sum 0.
      rows_of_groups_ = grouped || rows_of_groups_;
      auto arg = eval(*n.children[0], false);
      // Restored before the error check, so the flag is right on both paths and sibling
      // expressions do not inherit it.
      rows_of_groups_ = saved;
      if (!arg.ok()) return arg.error();
      // A constant argument is repeated for each row, so sum(1) over four rows is 4 and not 1.
      const ColumnPtr rows = materialize(arg.value(), frame_.num_rows());
      GW_ASSIGN_OR_RETURN(ColumnPtr c, aggregate(n.func, rows, slots(grouped || nested_in_group)));
      if (nested_in_group) return Vec{spread_to_rows(c), false};
      // Without groups the aggregate is one value for the whole frame and is marked scalar, so x /
      // sum(x) broadcasts the total to the rows. At group level it already has one value per
      // position.
      return Vec{std::move(c), !grouped};
    }
    switch (n.func) {
      case Func::Abs: {
        GW_ASSIGN_OR_RETURN(Vec v, eval(*n.children[0], grouped));
        return negate_or_abs(std::move(v), true);
      }
      case Func::Coalesce: {
        GW_ASSIGN_OR_RETURN(Vec acc, eval(*n.children[0], grouped));
        // Folds from the left: each step fills the nulls left so far from the next argument. The
        // common type is worked out again each time, so a later argument can still widen it.
        for (size_t k = 1; k < n.children.size(); ++k) {
          GW_ASSIGN_OR_RETURN(Vec next, eval(*n.children[k], grouped));
          GW_RETURN_IF_ERROR(align(acc, next));
          const bool scalar = acc.scalar && next.scalar;
          const size_t out = scalar ? 1 : len;
          std::vector<uint8_t> present(acc.col->size(), 1);
          // Presence is read after align, because the cast may have produced new nulls. A text
          // that is not a date, next to a date argument, therefore falls through to the next
          // argument.
          for (size_t i = 0; i < present.size(); ++i) present[i] = !acc.col->is_null(i);
          GW_ASSIGN_OR_RETURN(ColumnPtr c, blend(present, acc.stride(), acc, next, out));
          acc = Vec{std::move(c), scalar};
        }
        return acc;
      }
      case Func::Concat: {
        std::vector<Vec> parts;
        bool scalar = true;
        for (const auto& child : n.children) {
          GW_ASSIGN_OR_RETURN(Vec v, eval(*child, grouped));
          GW_ASSIGN_OR_RETURN(v, cast_vec(v, DType::String));
          scalar = scalar && v.scalar;
          parts.push_back(std::move(v));
        }
        const size_t out = scalar ? 1 : len;
        StringColumnBuilder b(out);
        std::string row;
        for (size_t i = 0; i < out; ++i) {
          // The length is added up before any text is built, so a result over the limit is refused
          // without allocating it.
          uint64_t size = 0;
          for (const auto& p : parts) {
            const size_t at = i * p.stride();
            if (p.dtype() == DType::String && !p.col->is_null(at)) size += p.col->string_at(at).size();
          }
          GW_RETURN_IF_ERROR(account_text("concat", size));
          row.clear();
          for (const auto& p : parts) {
            const size_t at = i * p.stride();
            // Null parts add nothing and do not make the result null: concat("a", null, "b") is
            // "ab". The conditions must match those of the size loop, or the accounted size would
            // be wrong.
            if (p.dtype() == DType::String && !p.col->is_null(at)) row += p.col->string_at(at);
          }
          b.append(row);
        }
        return Vec{b.finish(), scalar};
      }
      default: return Error(fmt::format("function {} cannot be evaluated here", func_name(n.func)));
    }
  }

  // One value per group to one value per row: each row takes its group's value.
  ColumnPtr spread_to_rows(const ColumnPtr& per_group) const {
    // Group ids serve as row numbers into the per-group column: values [10, 20] with ids [0, 1, 0]
    // give [10, 20, 10].
    return per_group->take(std::vector<size_t>(groups_->ids.begin(), groups_->ids.end()));
  }

  // Counts one text result of `size` bytes against the limits before it is built.
  Status account_text(std::string_view function, uint64_t size) {
    if (size > limits_.value_bytes) {
      return Error(fmt::format("{} result of {} bytes exceeds the limit of {} bytes per value "
                               "(core setting limits.expression_max_value_bytes)",
                               function, size, limits_.value_bytes));
    }
    // The total runs over all text results of this evaluator, so many results below the per-value
    // limit can still exceed the step limit together.
    step_bytes_ += size;
    if (step_bytes_ > limits_.step_bytes) {
      return Error(fmt::format("text results of the expression exceed the limit of {} MiB per step "
                               "(core setting limits.expression_max_step_mb)",
                               limits_.step_bytes >> 20));
    }
    // The run's budget is charged once, by the step, for the columns it keeps (StepPlan::execute).
    return Status::success();
  }

  const DataFrame& frame_;
  const Grouping* groups_;
  bool rows_of_groups_ = false;  // evaluating rows inside a per-group aggregate's argument
  TextLimits limits_;
  uint64_t step_bytes_ = 0;
};

}  // namespace

// Passing no grouping works because evaluation starts per row and the per-group flag is then never
// set, so no path reads the grouping.
Result<ColumnPtr> evaluate_rows(const Node& expr, const DataFrame& frame) {
  Evaluator ev(frame, nullptr);
  GW_ASSIGN_OR_RETURN(Vec v, ev.eval(expr, false));
  return materialize(v, frame.num_rows());
}

// The grouping must belong to this frame, because its ids are matched to the frame's rows by
// position. A constant expression is repeated once per group.
Result<ColumnPtr> evaluate_groups(const Node& expr, const DataFrame& frame, const Grouping& groups) {
  Evaluator ev(frame, &groups);
  GW_ASSIGN_OR_RETURN(Vec v, ev.eval(expr, true));
  return materialize(v, groups.count());
}

// Answers the numbers of the kept rows in ascending order. A row is kept only when the condition
// is true; false and null both drop it.
Result<std::vector<size_t>> evaluate_filter(const Node& expr, const DataFrame& frame) {
  Evaluator ev(frame, nullptr);
  GW_ASSIGN_OR_RETURN(Vec v, ev.eval(expr, false));
  if (v.dtype() != DType::Boolean && v.dtype() != DType::Null) {
    return Error(fmt::format("filter condition must be boolean, got {}", dtype_name(v.dtype())));
  }
  const size_t n = frame.num_rows();
  std::vector<size_t> rows;
  if (v.dtype() == DType::Null) return rows;
  // A constant condition keeps all rows or none, so it is decided once without being expanded to a
  // column.
  if (v.scalar) {
    if (!v.col->is_null(0) && v.col->bool_at(0)) {
      rows.resize(n);
      for (size_t i = 0; i < n; ++i) rows[i] = i;
    }
    return rows;
  }
  const uint8_t* p = v.col->values<uint8_t>();
  const bool nulls = v.col->null_count() != 0;
  for (size_t i = 0; i < n; ++i) {
    // The stored byte under a null may be anything, so a set byte alone does not keep the row.
    if (p[i] && !(nulls && v.col->is_null(i))) rows.push_back(i);
  }
  return rows;
}

Result<ColumnPtr> fill_nulls(const ColumnPtr& column, const Value& value) {
  // Filling with null would change nothing, so the same column is returned.
  if (gw::is_null(value)) return column;
  const size_t n = column->size();
  Vec col{column, false};
  Vec lit = scalar_of(value);
  // The column's own type is the starting point, unlike unify, which widens: an Int32 column
  // filled with 0 stays Int32.
  DType target = column->dtype();
  const DType lt = lit.dtype();
  if (target == DType::Null) {
    target = lt;
  } else if (is_integer(target) && lt == DType::Int64) {
    // An integer literal keeps the column's integer type when it fits.
  } else if (is_float(target) && (lt == DType::Int64 || lt == DType::Float64)) {
  } else if (is_integer(target) && lt == DType::Float64) {
    // A float literal turns an integer column into Float64, even for a whole number such as 2.0,
    // because the literal's type decides and not its value.
    target = DType::Float64;
  } else if (is_temporal(target) && lt == DType::String) {
  } else if (target != lt) {
    return Error(fmt::format("fill value of type {} does not match column type {}", dtype_name(lt), dtype_name(target)));
  }
  GW_ASSIGN_OR_RETURN(col, cast_vec(col, target));
  GW_ASSIGN_OR_RETURN(lit, cast_vec(lit, target));
  // The lenient cast marks a failed conversion as null, for example 300 for an Int8 column or a
  // text that is not a date. Without this test the nulls would be "filled" with null and nobody
  // would notice.
  if (lit.col->is_null(0)) {
    return Error(fmt::format("fill value does not convert to column type {}", dtype_name(target)));
  }
  // The converted column is returned and not the input, so the result type is the same whether or
  // not the data has nulls.
  if (col.col->null_count() == 0) return col.col;
  std::vector<uint8_t> present(n);
  for (size_t i = 0; i < n; ++i) present[i] = !col.col->is_null(i);
  return blend(present, 1, col, lit, n);
}

}  // namespace gw::plugins
