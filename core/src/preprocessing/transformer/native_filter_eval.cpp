// The native filter's evaluation: every node of the tree gives, for a block of rows, one value per row
// (false, true or NULL); AND, OR and NOT combine them as three-valued logic does, and the rows whose
// root value is true are kept. Leaves read the column's values in place as the frame table hands them
// to SQLite: integers (booleans as 0/1, UInt64 past the int64 range as reals), reals (NaN as NULL) and
// texts (dates, date-times and times as their ISO texts). A dictionary-encoded text column is judged
// once per dictionary entry.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <type_traits>

#include <fmt/format.h>

#include "frame/value_text.h"
#include "preprocessing/transformer/like_match.h"
#include "preprocessing/transformer/native_filter.h"

namespace gw::frame_sql {
namespace {

// Ordered false < NULL < true, so AND is the smaller value, OR the larger and NOT the mirror image: loops
// over a block's values the compiler can vectorize.
constexpr uint8_t kFalse = 0;
constexpr uint8_t kNull = 1;
constexpr uint8_t kTrue = 2;

uint8_t truth(bool b) { return b ? kTrue : kFalse; }

// Charges the time spent to the budget now and then; stopped once the budget is spent.
class Stopper {
 public:
  explicit Stopper(const NativeRunOptions& o) : options_(o), last_(std::chrono::steady_clock::now()) {}
  bool check() {
    const auto now = std::chrono::steady_clock::now();
    options_.budget->charge(now - last_);
    last_ = now;
    if (options_.budget->exhausted(options_.time_limit)) stopped = true;
    return stopped;
  }
  static bool check_of(void* self) { return static_cast<Stopper*>(self)->check(); }
  bool stopped = false;

 private:
  const NativeRunOptions& options_;
  std::chrono::steady_clock::time_point last_;
};

bool holds(NativeOp op, int c) {
  switch (op) {
    case NativeOp::Eq: return c == 0;
    case NativeOp::Ne: return c != 0;
    case NativeOp::Lt: return c < 0;
    case NativeOp::Le: return c <= 0;
    case NativeOp::Gt: return c > 0;
    case NativeOp::Ge: return c >= 0;
  }
  return false;
}

// An integer against a real, exactly (no rounding of the integer to a double): -1, 0 or 1.
[[gnu::always_inline]] inline int compare_int_real(int64_t i, double r) {
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto y = static_cast<int64_t>(r);
  if (i < y) return -1;
  if (i > y) return 1;
  const auto s = static_cast<double>(i);
  if (s < r) return -1;
  if (s > r) return 1;
  return 0;
}

// A row's number: an integer or a real.
struct Number {
  bool is_int = true;
  int64_t i = 0;
  double d = 0;
};

// A number as a key under which equal numbers meet: an integral value within int64 as that integer
// (so 5, 5.0 and -0.0 against 0 are found alike), any other real as itself.
struct NumberKey {
  bool is_int = true;
  int64_t i = 0;
  double d = 0;
};

NumberKey key_of(bool is_int, int64_t i, double d) {
  if (is_int) return {true, i, 0};
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
    return {true, static_cast<int64_t>(d), 0};
  }
  return {false, 0, d};
}

// -1, 0 or 1.
[[gnu::always_inline]] inline int compare(const Number& v, const NativeValue& lit) {
  if (v.is_int) {
    if (lit.kind == NativeValue::Kind::Integer) return (v.i > lit.i) - (v.i < lit.i);
    return compare_int_real(v.i, lit.d);
  }
  if (lit.kind == NativeValue::Kind::Integer) return -compare_int_real(lit.i, v.d);
  return (v.d > lit.d) - (v.d < lit.d);
}

// BINARY order: bytes, then length.
int compare(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Calls f(read) with read(row, Number&) -> false for a NULL row, as the table gives the column's values.
template <typename F>
void with_number_reader(const Column& col, F&& f) {
  const bool nulls = col.null_count() != 0;
  auto ints = [&](auto tag) {
    using T = decltype(tag);
    const T* v = col.values<T>();
    f([&col, v, nulls](size_t row, Number& out) {
      if (nulls && col.is_null(row)) return false;
      out.is_int = true;
      if constexpr (std::is_same_v<T, bool>) {
        out.i = reinterpret_cast<const uint8_t*>(v)[row] != 0 ? 1 : 0;
      } else {
        out.i = static_cast<int64_t>(v[row]);
      }
      return true;
    });
  };
  auto floats = [&](auto tag) {
    using T = decltype(tag);
    const T* v = col.values<T>();
    f([&col, v, nulls](size_t row, Number& out) {
      if (nulls && col.is_null(row)) return false;
      out.is_int = false;
      out.d = static_cast<double>(v[row]);
      return !std::isnan(out.d);
    });
  };
  switch (col.dtype()) {
    case DType::Boolean: ints(bool{}); break;
    case DType::Int8: ints(int8_t{}); break;
    case DType::Int16: ints(int16_t{}); break;
    case DType::Int32: ints(int32_t{}); break;
    case DType::Int64:
    case DType::Duration: ints(int64_t{}); break;
    case DType::UInt8: ints(uint8_t{}); break;
    case DType::UInt16: ints(uint16_t{}); break;
    case DType::UInt32: ints(uint32_t{}); break;
    case DType::UInt64: {
      const uint64_t* v = col.values<uint64_t>();
      f([&col, v, nulls](size_t row, Number& out) {
        if (nulls && col.is_null(row)) return false;
        if (v[row] > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          out.is_int = false;
          out.d = static_cast<double>(v[row]);
        } else {
          out.is_int = true;
          out.i = static_cast<int64_t>(v[row]);
        }
        return true;
      });
      break;
    }
    case DType::Float32: floats(float{}); break;
    case DType::Float64: floats(double{}); break;
    default: break;  // never a Number column
  }
}

// Calls f(read) with read(row, scratch) -> the row's text (the row is not NULL).
template <typename F>
void with_text_reader(const Column& col, F&& f) {
  switch (col.dtype()) {
    case DType::String:
      if (col.is_dictionary()) {
        f([&col](size_t row, std::string&) { return col.string_at(row); });
      } else {
        const uint64_t* off = col.offsets();
        const char* chars = col.chars();
        f([off, chars](size_t row, std::string&) {
          return std::string_view(chars + off[row], static_cast<size_t>(off[row + 1] - off[row]));
        });
      }
      break;
    case DType::Date:
      f([&col](size_t row, std::string& s) {
        s.clear();
        append_date_iso(s, static_cast<int32_t>(col.int_at(row)));
        return std::string_view(s);
      });
      break;
    case DType::Datetime:
      f([&col](size_t row, std::string& s) {
        s.clear();
        append_datetime_iso(s, datetime_wall_micros(col.int_at(row), col.datetime()), ' ', true);
        return std::string_view(s);
      });
      break;
    case DType::Time:
      f([&col](size_t row, std::string& s) {
        s.clear();
        append_time_iso(s, col.int_at(row), true);
        return std::string_view(s);
      });
      break;
    default: break;  // never a Text column
  }
}

// A long IN list, sorted for look-ups.
struct InSet {
  bool used = false;
  std::vector<int64_t> ints;
  std::vector<double> reals;
  std::vector<std::string_view> texts;
};

constexpr size_t kMaxScannedList = 8;

InSet make_in_set(const NativeNode& n) {
  InSet set;
  if (n.kind != NativeNode::Kind::In || n.values.size() <= kMaxScannedList) return set;
  set.used = true;
  for (const NativeValue& v : n.values) {
    if (v.kind == NativeValue::Kind::Text) {
      set.texts.push_back(v.text);
      continue;
    }
    const NumberKey k = key_of(v.kind == NativeValue::Kind::Integer, v.i, v.d);
    if (k.is_int) {
      set.ints.push_back(k.i);
    } else {
      set.reals.push_back(k.d);
    }
  }
  std::sort(set.ints.begin(), set.ints.end());
  std::sort(set.reals.begin(), set.reals.end());
  std::sort(set.texts.begin(), set.texts.end());
  return set;
}

// A text leaf's value for a non-NULL text (`shape`: the LIKE pattern's; `set`: a long IN list's).
uint8_t text_value(const NativeNode& n, const LikeShape& shape, const InSet& set, std::string_view s,
                   Stopper& stopper) {
  switch (n.kind) {
    case NativeNode::Kind::Compare: return truth(holds(n.op, compare(s, n.values[0].text)));
    case NativeNode::Kind::In:
      if (set.used) {
        if (std::binary_search(set.texts.begin(), set.texts.end(), s)) return kTrue;
      } else {
        for (const NativeValue& v : n.values) {
          if (s == v.text) return kTrue;
        }
      }
      return n.in_has_null ? kNull : kFalse;
    case NativeNode::Kind::Like:
      if (shape.kind != LikeShape::Kind::General) return truth(like_shape_match(s, shape));
      return truth(like_match(s, n.values[0].text, std::nullopt, LikeStop{Stopper::check_of, &stopper},
                              stopper.stopped));
    default: return kNull;
  }
}

uint8_t number_value(const NativeNode& n, const InSet& set, const Number& v) {
  if (n.kind == NativeNode::Kind::Compare) return truth(holds(n.op, compare(v, n.values[0])));
  if (set.used) {
    const NumberKey k = key_of(v.is_int, v.i, v.d);
    const bool found = k.is_int ? std::binary_search(set.ints.begin(), set.ints.end(), k.i)
                                : std::binary_search(set.reals.begin(), set.reals.end(), k.d);
    if (found) return kTrue;
  } else {
    for (const NativeValue& lit : n.values) {
      if (compare(v, lit) == 0) return kTrue;
    }
  }
  return n.in_has_null ? kNull : kFalse;
}

// A node with what is worked out before the rows: a text leaf's value per dictionary entry, the shape
// of a LIKE pattern, a long IN list's sorted set.
struct Plan {
  const NativeNode* node = nullptr;
  const Column* column = nullptr;
  std::vector<uint8_t> by_entry;
  bool has_by_entry = false;
  LikeShape like;
  InSet in_set;
  std::vector<Plan> children;
};

bool text_leaf(const NativeNode& n) {
  return n.column_class == NativeClass::Text &&
         (n.kind == NativeNode::Kind::Compare || n.kind == NativeNode::Kind::In || n.kind == NativeNode::Kind::Like);
}

Plan make_plan(const NativeNode& n, const DataFrame& frame, size_t rows, Stopper& stopper) {
  Plan p;
  p.node = &n;
  for (const NativeNode& c : n.children) p.children.push_back(make_plan(c, frame, rows, stopper));
  if (n.kind == NativeNode::Kind::And || n.kind == NativeNode::Kind::Or || n.kind == NativeNode::Kind::Not ||
      n.kind == NativeNode::Kind::AlwaysNull) {
    return p;
  }
  p.column = frame.column(n.column).get();
  if (n.kind == NativeNode::Kind::Like) p.like = like_shape(n.values[0].text);
  p.in_set = make_in_set(n);
  if (text_leaf(n) && p.column->is_dictionary() && p.column->dictionary()->size() <= rows) {
    const Column& dict = *p.column->dictionary();
    p.by_entry.resize(dict.size());
    for (size_t k = 0; k < dict.size() && !stopper.stopped; ++k) {
      p.by_entry[k] = text_value(n, p.like, p.in_set, dict.string_at(k), stopper);
    }
    p.has_by_entry = true;
  }
  return p;
}

// Values of rows whose `skip` byte is set do not matter (another term of an AND is false there, or of an
// OR true): they are left unread where that saves work. `skip` may be null.
void eval(const Plan& p, size_t begin, size_t end, const uint8_t* skip, uint8_t* out, Stopper& stopper) {
  const NativeNode& n = *p.node;
  const size_t count = end - begin;
  switch (n.kind) {
    case NativeNode::Kind::And:
    case NativeNode::Kind::Or: {
      const bool is_and = n.kind == NativeNode::Kind::And;
      // AND: false wins, then NULL; OR: true wins, then NULL.
      const uint8_t wins = is_and ? kFalse : kTrue;
      eval(p.children[0], begin, end, skip, out, stopper);
      std::vector<uint8_t> other(count, kNull);
      std::vector<uint8_t> settled(count);
      for (size_t c = 1; c < p.children.size(); ++c) {
        size_t open = 0;
        for (size_t i = 0; i < count; ++i) {
          const uint8_t done = static_cast<uint8_t>(out[i] == wins) | (skip != nullptr ? skip[i] : uint8_t{0});
          settled[i] = done;
          open += done == 0 ? 1 : 0;
        }
        if (open == 0) break;  // the other terms cannot change a row that matters
        eval(p.children[c], begin, end, settled.data(), other.data(), stopper);
        if (is_and) {
          for (size_t i = 0; i < count; ++i) out[i] = std::min(out[i], other[i]);
        } else {
          for (size_t i = 0; i < count; ++i) out[i] = std::max(out[i], other[i]);
        }
      }
      return;
    }
    case NativeNode::Kind::Not: {
      eval(p.children[0], begin, end, skip, out, stopper);
      for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(kTrue - out[i]);
      return;
    }
    case NativeNode::Kind::AlwaysNull: std::fill(out, out + count, kNull); return;
    default: break;
  }
  const Column& col = *p.column;
  const bool is_null_test = n.kind == NativeNode::Kind::IsNull || n.kind == NativeNode::Kind::IsNotNull;
  const uint8_t when_null = is_null_test ? truth(n.kind == NativeNode::Kind::IsNull) : kNull;
  const uint8_t when_value = is_null_test ? truth(n.kind == NativeNode::Kind::IsNotNull) : kNull;
  if (n.column_class == NativeClass::Number) {
    with_number_reader(col, [&](auto read) {
      Number v;
      if (is_null_test) {
        for (size_t i = 0; i < count; ++i) out[i] = read(begin + i, v) ? when_value : when_null;
      } else if (n.kind == NativeNode::Kind::Compare) {
        // The value for each comparison outcome (-1, 0, 1), looked up per row.
        const NativeValue& lit = n.values[0];
        const uint8_t by_outcome[3] = {truth(holds(n.op, -1)), truth(holds(n.op, 0)), truth(holds(n.op, 1))};
        for (size_t i = 0; i < count; ++i) out[i] = read(begin + i, v) ? by_outcome[compare(v, lit) + 1] : kNull;
      } else {
        for (size_t i = 0; i < count; ++i) out[i] = read(begin + i, v) ? number_value(n, p.in_set, v) : kNull;
      }
    });
    return;
  }
  const bool nulls = col.null_count() != 0 || col.dtype() == DType::Null;
  if (is_null_test || n.column_class == NativeClass::Null) {
    for (size_t i = 0; i < count; ++i) out[i] = nulls && col.is_null(begin + i) ? when_null : when_value;
    return;
  }
  if (p.has_by_entry) {
    const uint32_t* index = col.dictionary_indices();
    for (size_t i = 0; i < count; ++i) {
      const size_t row = begin + i;
      out[i] = nulls && col.is_null(row) ? kNull : p.by_entry[index[row]];
    }
    return;
  }
  with_text_reader(col, [&](auto read) {
    std::string scratch;
    for (size_t i = 0; i < count && !stopper.stopped; ++i) {
      const size_t row = begin + i;
      if (skip != nullptr && skip[i] != 0) continue;
      out[i] = nulls && col.is_null(row) ? kNull : text_value(n, p.like, p.in_set, read(row, scratch), stopper);
    }
  });
}

std::string stopped_text(const NativeRunOptions& o) {
  return fmt::format("the filter was stopped: {}", budget_spent_text(o.time_limit));
}

}  // namespace

Result<std::vector<size_t>> run_native_filter(const NativeNode& root, const DataFrame& frame,
                                              const NativeRunOptions& options) {
  if (options.budget->exhausted(options.time_limit)) return Error(budget_spent_text(options.time_limit));
  const size_t rows = frame.num_rows();
  try {
    Stopper setup(options);
    const Plan plan = make_plan(root, frame, rows, setup);
    if (setup.check()) return Error(stopped_text(options));

    const size_t count = tf::row_block_count(rows, options.row_blocks);
    std::vector<std::vector<size_t>> kept(count);
    std::atomic<bool> stopped{false};
    tf::for_each_row_block(rows, options.row_blocks, [&](size_t b, size_t begin, size_t end) {
      if (stopped.load(std::memory_order_relaxed)) return;
      Stopper stopper(options);
      std::vector<uint8_t> values(end - begin, kNull);
      eval(plan, begin, end, nullptr, values.data(), stopper);
      if (stopper.check()) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      std::vector<size_t>& mine = kept[b];
      for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == kTrue) mine.push_back(begin + i);
      }
    });
    if (stopped.load()) return Error(stopped_text(options));
    size_t total = 0;
    for (const auto& k : kept) total += k.size();
    std::vector<size_t> out;
    out.reserve(total);
    for (const auto& k : kept) out.insert(out.end(), k.begin(), k.end());
    return out;
  } catch (const std::bad_alloc&) {
    return Error("out of memory while filtering rows");
  }
}

}  // namespace gw::frame_sql
