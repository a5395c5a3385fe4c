// JSON reader: parse with simdjson's DOM (a whole document, a large document's array a run of elements
// at a time, or line by line), infer a type tree over the records, then build one column per top-level key
// with typed builders (nested ones for arrays and objects).
#include "engines/json/json_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "engines/json/json_document_pieces.h"
#include "engines/json/json_lines_chunks.h"
#include "frame/builder.h"
#include "util/executor.h"
#include "util/run_context.h"
#include "util/task_run.h"

namespace gw::json {
namespace {

namespace dom = simdjson::dom;

// ---- Parsing -------------------------------------------------------------------------------------------

std::string parse_error_text(simdjson::error_code e, size_t max_depth) {
  switch (e) {
    case simdjson::UTF8_ERROR: return "the JSON text is not valid UTF-8";
    case simdjson::DEPTH_ERROR: return "JSON nesting is deeper than " + std::to_string(max_depth) + " levels";
    case simdjson::CAPACITY: return "the JSON document is too large";
    case simdjson::MEMALLOC: return "out of memory while parsing JSON";
    case simdjson::EMPTY: return "empty JSON input";
    default: return std::string("invalid JSON: ") + simdjson::error_message(e);
  }
}

// Integers beyond the 64-bit range (bank account numbers are 20 digits) have no number type here: the
// parser refuses them. They are kept as exact text instead, by quoting them before a second parse.
// Answers the text with every such integer outside strings quoted, or nothing when there is none.
bool fits_int64(std::string_view digits, bool negative) {
  if (digits.size() < 19) return true;
  if (digits.size() > 19) return false;
  return digits <= (negative ? std::string_view("9223372036854775808") : std::string_view("9223372036854775807"));
}

// `spare`: capacity kept free after the text (room for the parser's padding, so it parses in place).
std::optional<std::string> quote_wide_integers(std::string_view text, size_t spare = 0) {
  std::string out;
  bool changed = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t end = i + (c == '-' ? 1 : 0);
    const size_t digits_at = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    bool integer = end > digits_at;
    size_t token_end = end;
    while (token_end < text.size() && (std::strchr("0123456789.eE+-", text[token_end]) != nullptr)) ++token_end;
    if (token_end != end) integer = false;
    if (integer && !fits_int64(text.substr(digits_at, end - digits_at), c == '-')) {
      // Each quoted integer has at least 20 digits and gains 2 bytes: a tenth more is room for all.
      if (!changed) out.reserve(text.size() + text.size() / 10 + 2 + spare);
      out.append(text.substr(copied, i - copied));
      out += '"';
      out.append(text.substr(i, end - i));
      out += '"';
      copied = end;
      changed = true;
    }
    i = token_end;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// The records of the input, visited in order; visiting again parses the lines or runs again (JSON Lines,
// a large document's array) or walks the same document (whole document).
class RecordSource {
 public:
  RecordSource(std::string_view data, const JsonReadOptions& o)
      : data_(data), o_(o), input_(o.form == JsonForm::Document ? Input::Document : Input::Lines) {}
  // A document's array read run by run: `threads` threads parse the next runs side by side, each into
  // a slot of its own, then their records are visited in order.
  RecordSource(std::string_view data, const DocumentRuns& runs, size_t threads, const JsonReadOptions& o)
      : data_(data), o_(o), input_(Input::Runs), runs_(&runs), threads_(std::max<size_t>(threads, 1)) {}

  // Calls fn(record) for every record (an object), or for the first `limit`; stops at fn's first error.
  template <typename Fn>
  Status for_each(Fn&& fn, size_t limit = SIZE_MAX) {
    switch (input_) {
      case Input::Document: return for_each_in_document(fn, limit);
      case Input::Lines: return for_each_line(fn, limit);
      case Input::Runs: return for_each_in_runs(fn, limit);
    }
    return make_error("unknown JSON input form");
  }

  // About how many records there are (at least as many as there are): the array's length, or the
  // number of lines. Only sizes builders.
  size_t estimated_records() {
    if (input_ == Input::Runs) {
      // Counted run by run side by side: the cutting pass only looked where cuts were due.
      std::vector<size_t> counts(runs_->runs.size());
      run_tasks(counts.size(), threads_, [&](size_t k) {
        const ElementRun& r = runs_->runs[k];
        counts[k] = count_elements(data_.substr(r.begin, r.end - r.begin));
      });
      size_t total = 0;
      for (size_t c : counts) total += c;
      return total;
    }
    if (input_ == Input::Document) {
      if (!root_parsed_ || root_.type() != dom::element_type::ARRAY) return 1;
      return dom::array(root_.get_array().value_unsafe()).size();  // saturates at 0xFFFFFF
    }
    size_t lines = 1;
    for (const char* p = data_.data(); (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(data_.data() + data_.size() - p)))) != nullptr; ++p) {
      ++lines;
    }
    return lines;
  }

 private:
  enum class Input { Document, Lines, Runs };

  // One run in flight: its parser (the DOM of the run lives in it) and its text, bracketed and padded.
  struct RunSlot {
    dom::parser parser;
    bool ready = false;
    std::string text;
    std::string quoted;
    dom::element root;
    simdjson::error_code error = simdjson::SUCCESS;
  };

  Status prepare_parser() {
    if (parser_ready_) return Status::success();
    if (parser_.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, o_.max_depth) != simdjson::SUCCESS) {
      return make_error("out of memory while parsing JSON");
    }
    parser_ready_ = true;
    return Status::success();
  }

  template <typename Fn>
  Status for_each_in_document(Fn& fn, size_t limit) {
    if (!root_parsed_) {
      GW_RETURN_IF_ERROR(prepare_parser());
      // The whole document is parsed from a padded copy, which goes as soon as the DOM stands (the DOM
      // keeps its own copy of every string); the DOM stays for the second pass.
      simdjson::error_code err;
      {
        const simdjson::padded_string padded(data_.data(), data_.size());
        err = parser_.parse(padded).get(root_);
      }
      if (err == simdjson::NUMBER_ERROR) {
        if (std::optional<std::string> quoted = quote_wide_integers(data_, simdjson::SIMDJSON_PADDING)) {
          err = parser_.parse(*quoted).get(root_);  // parsed in place: the text holds its own padding
        }
      }
      if (err) return make_error(parse_error_text(err, o_.max_depth));
      root_parsed_ = true;
    }
    if (root_.type() == dom::element_type::OBJECT) return limit > 0 ? fn(root_) : Status::success();
    if (root_.type() != dom::element_type::ARRAY) return make_error(std::string(kNotObjects));
    size_t n = 0;
    for (dom::element rec : dom::array(root_.get_array().value_unsafe())) {
      if (n++ == limit) break;
      if (rec.type() != dom::element_type::OBJECT) return make_error(std::string(kNotObjects));
      GW_RETURN_IF_ERROR(fn(rec));
    }
    return Status::success();
  }

  template <typename Fn>
  Status for_each_line(Fn& fn, size_t limit) {
    GW_RETURN_IF_ERROR(prepare_parser());
    const char* base = data_.data();
    const size_t n = data_.size();
    size_t pos = 0;
    size_t line_no = 0;
    size_t records = 0;
    while (pos < n && records < limit) {
      const void* nl = std::memchr(base + pos, '\n', n - pos);
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : n;
      ++line_no;
      size_t b = pos;
      size_t e = end;
      while (b < e && (base[b] == ' ' || base[b] == '\t' || base[b] == '\r')) ++b;
      while (e > b && (base[e - 1] == ' ' || base[e - 1] == '\t' || base[e - 1] == '\r')) --e;
      pos = end + 1;
      if (b == e) continue;
      dom::element rec;
      simdjson::error_code err;
      if (e + simdjson::SIMDJSON_PADDING <= n) {
        // Enough of the file follows the line to serve as simdjson's padding: parsed in place.
        err = parser_.parse(base + b, e - b, false).get(rec);
      } else {
        scratch_ = simdjson::padded_string(base + b, e - b);
        err = parser_.parse(scratch_).get(rec);
      }
      if (err == simdjson::NUMBER_ERROR) {
        if (auto quoted = quote_wide_integers(std::string_view(base + b, e - b))) {
          scratch_ = simdjson::padded_string(*quoted);
          err = parser_.parse(scratch_).get(rec);
        }
      }
      if (err) return make_error("line " + std::to_string(line_no) + ": " + parse_error_text(err, o_.max_depth));
      if (rec.type() != dom::element_type::OBJECT) {
        return make_error("line " + std::to_string(line_no) + ": " + std::string(kNotObjects));
      }
      ++records;
      GW_RETURN_IF_ERROR(fn(rec));
    }
    return Status::success();
  }

  // Runs are parsed as arrays of their own, so nesting counts as it does in the whole document and a
  // cut that is not between two elements of the array makes a run fail: the caller then reads the
  // whole document, which also words the message.
  void parse_run(const ElementRun& run, RunSlot& slot) {
    if (!slot.ready) {
      if (slot.parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, o_.max_depth) != simdjson::SUCCESS) {
        slot.error = simdjson::MEMALLOC;
        return;
      }
      slot.ready = true;
    }
    const std::string_view elements = data_.substr(run.begin, run.end - run.begin);
    slot.text.clear();
    slot.text.reserve(elements.size() + 2 + simdjson::SIMDJSON_PADDING);
    slot.text += '[';
    slot.text += elements;
    slot.text += ']';
    slot.error = slot.parser.parse(slot.text).get(slot.root);  // in place: the text has room for the padding
    if (slot.error == simdjson::NUMBER_ERROR) {
      if (std::optional<std::string> quoted = quote_wide_integers(slot.text, simdjson::SIMDJSON_PADDING)) {
        slot.quoted = std::move(*quoted);
        slot.error = slot.parser.parse(slot.quoted).get(slot.root);
      }
    }
    // A run holds at least one element: an empty one is whitespace between two commas, or after the
    // last element's comma, which the whole document does not allow.
    if (!slot.error && dom::array(slot.root.get_array().value_unsafe()).size() == 0) slot.error = simdjson::TAPE_ERROR;
  }

  // The records of slots [first, first + n), in order, until `limit` records were visited in all.
  template <typename Fn>
  Status visit_slots(Fn& fn, size_t first, size_t n, size_t limit, size_t& records) {
    for (size_t k = first; k < first + n; ++k) {
      const RunSlot& slot = slots_[k];
      if (slot.error) return make_error(parse_error_text(slot.error, o_.max_depth));
      for (dom::element rec : dom::array(slot.root.get_array().value_unsafe())) {
        if (records == limit) return Status::success();
        if (rec.type() != dom::element_type::OBJECT) return make_error(std::string(kNotObjects));
        ++records;
        GW_RETURN_IF_ERROR(fn(rec));
      }
    }
    return Status::success();
  }

  template <typename Fn>
  Status for_each_in_runs(Fn& fn, size_t limit) {
    const std::vector<ElementRun>& runs = runs_->runs;
    // The first few records are asked for a run at a time. All of them: a run per thread at a time, in
    // two halves of the slots, helpers parsing the next runs into one half while this thread visits
    // the records of the other.
    const bool all = limit == SIZE_MAX;
    const size_t width = all ? threads_ : 1;
    if (slots_.size() < 2 * width) slots_.resize(2 * width);
    auto parse = [&](size_t first_run, size_t n, size_t half, size_t threads) {
      run_tasks(n, threads, [&, first_run, half](size_t k) {
        parse_run(runs[first_run + k], slots_[half * width + k]);
      });
    };
    size_t records = 0;
    size_t next = 0;
    size_t n = std::min(width, runs.size());
    size_t half = 0;
    parse(0, n, half, threads_);
    while (n > 0 && records < limit) {
      const size_t following = next + n;
      const size_t ahead = all ? std::min(width, runs.size() - following) : 0;
      Status visited = Status::success();
      {
        TaskGroup group(current_executor());
        const bool started = ahead > 0 && threads_ > 1 && group.try_start([&, following, ahead, half] {
          parse(following, ahead, 1 - half, threads_ - 1);
        });
        visited = visit_slots(fn, half * width, n, limit, records);
        group.join();
        if (ahead > 0 && !started) parse(following, ahead, 1 - half, threads_);
      }
      GW_RETURN_IF_ERROR(visited);
      if (!all && records < limit && following < runs.size()) {
        parse(following, 1, 1 - half, threads_);
        n = 1;
      } else {
        n = ahead;
      }
      next = following;
      half = 1 - half;
    }
    return Status::success();
  }

  std::string_view data_;
  const JsonReadOptions& o_;
  Input input_;
  const DocumentRuns* runs_ = nullptr;
  size_t threads_ = 1;
  std::vector<RunSlot> slots_;
  dom::parser parser_;
  bool parser_ready_ = false;
  simdjson::padded_string scratch_;
  dom::element root_;
  bool root_parsed_ = false;
};

// ---- Type inference ------------------------------------------------------------------------------------

enum class Kind : uint8_t { Null, Bool, Int, Float, Text, List, Struct };

struct TypeNode {
  Kind kind = Kind::Null;
  uint64_t items = 0;       // List: array elements seen (sizes the item builder)
  uint64_t text_bytes = 0;  // Text: bytes of the strings seen (sizes the text builder)
  std::unique_ptr<TypeNode> item;                  // List
  std::vector<std::string> names;                  // Struct, in first-seen order
  std::vector<std::unique_ptr<TypeNode>> fields;   // Struct
  std::unordered_map<std::string, size_t> index;   // Struct: name -> position

  void become_text() {
    kind = Kind::Text;
    item.reset();
    names.clear();
    fields.clear();
    index.clear();
  }
};

// Field position of `key` in `node`, trying the slot after the previous key first (records usually
// list their keys in the same order).
std::optional<size_t> find_field(const TypeNode& node, std::string_view key, size_t guess) {
  if (guess < node.names.size() && node.names[guess] == key) return guess;
  auto it = node.index.find(std::string(key));
  if (it == node.index.end()) return std::nullopt;
  return it->second;
}

TypeNode struct_node() {
  TypeNode t;
  t.kind = Kind::Struct;
  return t;
}

class Inferer {
 public:
  explicit Inferer(const JsonReadOptions& o) : o_(o) {}

  Status observe_record(dom::element rec) {
    const uint64_t changes = changes_;
    GW_RETURN_IF_ERROR(observe(root_, rec));
    if (changes_ != changes) {
      // Only a record that changed the schema is looked at: which top-level columns it widened or added.
      if (rows_ >= o_.infer_rows) {
        for (size_t i = 0; i < top_kinds_.size(); ++i) {
          if (root_.fields[i]->kind != top_kinds_[i] && top_kinds_[i] != Kind::Null) note(widened_, i);
        }
        for (size_t i = top_kinds_.size(); i < root_.names.size(); ++i) note(late_, i);
      }
      top_kinds_.resize(root_.fields.size());
      for (size_t i = 0; i < root_.fields.size(); ++i) top_kinds_[i] = root_.fields[i]->kind;
    }
    ++rows_;
    return Status::success();
  }

  TypeNode& root() { return root_; }
  uint64_t changes() const { return changes_; }
  size_t rows() const { return rows_; }
  size_t keys() const { return keys_; }
  std::vector<std::string> names_of(const std::vector<size_t>& idx) const {
    std::vector<std::string> out;
    for (size_t i : idx) out.push_back(root_.names[i]);
    return out;
  }
  const std::vector<size_t>& late() const { return late_; }
  const std::vector<size_t>& widened() const { return widened_; }

 private:
  static void note(std::vector<size_t>& list, size_t i) {
    for (size_t j : list) {
      if (j == i) return;
    }
    list.push_back(i);
  }

  static Kind scalar_kind(dom::element_type t) {
    switch (t) {
      case dom::element_type::BOOL: return Kind::Bool;
      case dom::element_type::INT64: return Kind::Int;
      // Beyond int64: kept as its exact digits (a float would lose them), as wider integers are.
      case dom::element_type::UINT64: return Kind::Text;
      case dom::element_type::DOUBLE: return Kind::Float;
      case dom::element_type::STRING: return Kind::Text;
      case dom::element_type::ARRAY: return Kind::List;
      case dom::element_type::OBJECT: return Kind::Struct;
      case dom::element_type::NULL_VALUE: return Kind::Null;
    }
    return Kind::Text;
  }

  Status observe(TypeNode& t, dom::element v) {
    const dom::element_type vt = v.type();
    if (vt == dom::element_type::NULL_VALUE) return Status::success();
    if (t.kind == Kind::Text) {
      if (vt == dom::element_type::STRING) t.text_bytes += v.get_string_length().value_unsafe();
      return Status::success();
    }
    const Kind vk = scalar_kind(vt);
    if (t.kind == Kind::Null) {
      ++changes_;
      t.kind = vk;
      if (vk == Kind::List) t.item = std::make_unique<TypeNode>();
      if (vt == dom::element_type::STRING) t.text_bytes += v.get_string_length().value_unsafe();
    } else if (t.kind != vk) {
      ++changes_;
      const bool numeric = (t.kind == Kind::Int || t.kind == Kind::Float) && (vk == Kind::Int || vk == Kind::Float);
      if (numeric) {
        t.kind = Kind::Float;
      } else {
        t.become_text();
      }
      return Status::success();
    }
    if (vk == Kind::List) {
      for (dom::element e : dom::array(v.get_array().value_unsafe())) {
        ++t.items;
        GW_RETURN_IF_ERROR(observe(*t.item, e));
      }
    } else if (vk == Kind::Struct) {
      size_t guess = 0;
      for (dom::key_value_pair kv : dom::object(v.get_object().value_unsafe())) {
        std::optional<size_t> pos = find_field(t, kv.key, guess);
        if (!pos) {
          if (++keys_ > o_.max_keys) {
            return make_error("the JSON records hold more than " + std::to_string(o_.max_keys) + " distinct keys");
          }
          ++changes_;
          pos = t.names.size();
          t.names.emplace_back(kv.key);
          t.fields.push_back(std::make_unique<TypeNode>());
          t.index.emplace(t.names.back(), *pos);
        }
        GW_RETURN_IF_ERROR(observe(*t.fields[*pos], kv.value));
        guess = *pos + 1;
      }
    }
    return Status::success();
  }

  const JsonReadOptions& o_;
  TypeNode root_ = struct_node();
  size_t rows_ = 0;
  size_t keys_ = 0;
  uint64_t changes_ = 0;         // schema changes so far (kinds set or widened, fields added)
  std::vector<Kind> top_kinds_;  // kinds of the top-level columns after the previous record
  std::vector<size_t> late_;
  std::vector<size_t> widened_;
};

// ---- Column building -----------------------------------------------------------------------------------

// Counts the empty cells the table gains (absent keys, nulls under null structs) against a bound that
// grows with the input, so a few records cannot ask for a huge sparse table.
struct PadBudget {
  size_t used = 0;
  size_t limit = 0;
};

// Cells the column tree will hold for `expected` values of `t`: each node's values, items of lists,
// every field of every struct value. Saturates instead of overflowing.
// `scale` stretches the counts of a partial inference to the whole input.
uint64_t scaled(uint64_t count, double scale) {
  const double v = static_cast<double>(count) * scale;
  return v >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(v);
}

uint64_t dense_cells(const TypeNode& t, uint64_t expected, double scale) {
  uint64_t cells = expected;
  auto add = [&](uint64_t n) { cells = cells + n < cells ? UINT64_MAX : cells + n; };
  if (t.kind == Kind::List) add(dense_cells(*t.item, scaled(t.items, scale), scale));
  if (t.kind == Kind::Struct) {
    for (const auto& f : t.fields) add(dense_cells(*f, expected, scale));
  }
  return cells;
}

class Assembler {
 public:
  // `expected`: the number of values this column will hold, as the inference pass counted them (its
  // counts times `scale` when it saw only part of the input; `cap` bounds any one reservation).
  Assembler(const TypeNode& t, PadBudget& pad, size_t expected, double scale = 1.0, size_t cap = SIZE_MAX)
      : kind_(t.kind), pad_(pad) {
    expected = std::min(expected, cap);
    switch (kind_) {
      case Kind::Bool: bools_.emplace(DType::Boolean, expected); break;
      case Kind::Int: ints_.emplace(DType::Int64, expected); break;
      case Kind::Float: floats_.emplace(DType::Float64, expected); break;
      case Kind::Text: texts_.emplace(expected, std::min<size_t>(scaled(t.text_bytes, scale), cap)); break;
      case Kind::List:
        item_ = std::make_unique<Assembler>(*t.item, pad, static_cast<size_t>(scaled(t.items, scale)), scale, cap);
        offsets_.reserve(expected + 1);
        valid_.reserve(expected);
        offsets_.push_back(0);
        break;
      case Kind::Struct:
        names_ = t.names;
        valid_.reserve(expected);
        for (const auto& f : t.fields) children_.push_back(std::make_unique<Assembler>(*f, pad, expected, scale, cap));
        index_ = &t.index;
        seen_.assign(children_.size(), 0);
        break;
      case Kind::Null: break;
    }
  }

  void append(dom::element v) {
    if (v.type() == dom::element_type::NULL_VALUE) {
      append_null();
      return;
    }
    ++length_;
    switch (kind_) {
      case Kind::Null: break;  // only nulls reach a Null column
      case Kind::Bool: bools_->append(v.get_bool().value_unsafe() ? 1 : 0); break;
      case Kind::Int: ints_->append(v.get_int64().value_unsafe()); break;
      case Kind::Float: floats_->append(as_double(v)); break;
      case Kind::Text:
        if (v.type() == dom::element_type::STRING) {
          texts_->append(v.get_string().value_unsafe());
        } else {
          texts_->append(simdjson::minify(v));
        }
        break;
      case Kind::List: {
        valid_.push_back(true);
        uint64_t items = offsets_.back();
        for (dom::element e : dom::array(v.get_array().value_unsafe())) {
          item_->append(e);
          ++items;
        }
        offsets_.push_back(items);
        break;
      }
      case Kind::Struct: {
        valid_.push_back(true);
        ++stamp_;
        size_t guess = 0;
        for (dom::key_value_pair kv : dom::object(v.get_object().value_unsafe())) {
          size_t pos;
          if (guess < names_.size() && names_[guess] == kv.key) {
            pos = guess;
          } else {
            pos = index_->find(std::string(kv.key))->second;  // every key was seen while inferring
          }
          guess = pos + 1;
          if (seen_[pos] == stamp_) continue;  // a repeated key: the first one counts
          seen_[pos] = stamp_;
          children_[pos]->append(kv.value);
        }
        for (size_t i = 0; i < children_.size(); ++i) {
          if (seen_[i] != stamp_) {
            ++pad_.used;
            children_[i]->append_null();
          }
        }
        break;
      }
    }
  }

  void append_null() {
    ++length_;
    switch (kind_) {
      case Kind::Null: break;
      case Kind::Bool: bools_->append_null(); break;
      case Kind::Int: ints_->append_null(); break;
      case Kind::Float: floats_->append_null(); break;
      case Kind::Text: texts_->append_null(); break;
      case Kind::List:
        valid_.push_back(false);
        offsets_.push_back(offsets_.back());
        break;
      case Kind::Struct:
        valid_.push_back(false);
        pad_.used += children_.size();
        for (auto& c : children_) c->append_null();
        break;
    }
  }

  Result<ColumnPtr> finish() {
    switch (kind_) {
      case Kind::Null: return Column::nulls(DType::Null, length_);
      case Kind::Bool: return bools_->finish();
      case Kind::Int: return ints_->finish();
      case Kind::Float: return floats_->finish();
      case Kind::Text: return texts_->finish();
      case Kind::List: {
        GW_ASSIGN_OR_RETURN(ColumnPtr items, item_->finish());
        return make_list_column(offsets_, std::move(items), valid_);
      }
      case Kind::Struct: {
        std::vector<ColumnPtr> cols;
        cols.reserve(children_.size());
        for (auto& c : children_) {
          GW_ASSIGN_OR_RETURN(ColumnPtr col, c->finish());
          cols.push_back(std::move(col));
        }
        return make_struct_column(names_, std::move(cols), length_, valid_);
      }
    }
    return make_error("unknown JSON column kind");
  }

  // Top level: the record's fields go to the children directly (the record itself is no column).
  size_t children_count() const { return children_.size(); }
  Assembler& child(size_t i) { return *children_[i]; }

 private:
  static double as_double(dom::element v) {
    switch (v.type()) {
      case dom::element_type::INT64: return static_cast<double>(v.get_int64().value_unsafe());
      case dom::element_type::UINT64: return static_cast<double>(v.get_uint64().value_unsafe());
      default: return v.get_double().value_unsafe();
    }
  }

  Kind kind_;
  PadBudget& pad_;
  size_t length_ = 0;
  std::optional<BoolColumnBuilder> bools_;
  std::optional<Int64ColumnBuilder> ints_;
  std::optional<Float64ColumnBuilder> floats_;
  std::optional<StringColumnBuilder> texts_;
  std::unique_ptr<Assembler> item_;
  std::vector<uint64_t> offsets_;
  std::vector<bool> valid_;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<Assembler>> children_;
  const std::unordered_map<std::string, size_t>* index_ = nullptr;
  std::vector<uint64_t> seen_;
  uint64_t stamp_ = 0;
};

// The one-pass read of the records `source` visits, out of `input_bytes` bytes of input.
Result<JsonTable> read_records(RecordSource& source, size_t input_bytes, const JsonReadOptions& options) {
  Inferer inferer(options);
  PadBudget pad;
  pad.limit = 4 * input_bytes + (size_t{1} << 20);
  auto too_sparse = [&](uint64_t cells) {
    return make_error("records have too different sets of keys: the table would need " + std::to_string(cells) +
                      " empty cells for " + std::to_string(input_bytes) + " bytes of input");
  };
  // Checked before anything is sized by the counts: present values take input bytes, the rest are
  // empty cells within the budget.
  auto make_root = [&](uint64_t rows, double scale) -> Result<std::unique_ptr<Assembler>> {
    const uint64_t cells = dense_cells(inferer.root(), rows, scale) - rows;
    if (cells > pad.limit + input_bytes) return too_sparse(cells);
    return std::make_unique<Assembler>(inferer.root(), pad, rows, scale, input_bytes + 1);
  };

  // One pass when it can: the types of the first records, then every record appended as it is met, as
  // long as no later record changes the types. A record that does (rare) sends the read on through
  // the inference alone, and the columns are built in a second pass.
  GW_RETURN_IF_ERROR(source.for_each([&](dom::element rec) { return inferer.observe_record(rec); }, options.infer_rows));
  const size_t window = inferer.rows();
  const size_t estimate = std::max(source.estimated_records(), window);
  auto first = make_root(estimate, window ? static_cast<double>(estimate) / static_cast<double>(window) : 1.0);
  // Sizes guessed from the first records that look too large are no verdict: the second pass decides.
  bool one_pass = first.ok();
  std::unique_ptr<Assembler> root = one_pass ? std::move(first).value() : nullptr;
  size_t index = 0;
  GW_RETURN_IF_ERROR(source.for_each([&](dom::element rec) -> Status {
    if ((index & 4095) == 0) check_cancelled();
    if (index++ >= window) {
      const uint64_t changes = inferer.changes();
      GW_RETURN_IF_ERROR(inferer.observe_record(rec));
      one_pass = one_pass && inferer.changes() == changes;
    }
    if (one_pass) {
      root->append(rec);
      if (pad.used > pad.limit) return too_sparse(pad.used);
    }
    return Status::success();
  }));
  if (!one_pass) {
    root.reset();
    pad.used = 0;
    GW_ASSIGN_OR_RETURN(root, make_root(inferer.rows(), 1.0));
    GW_RETURN_IF_ERROR(source.for_each([&](dom::element rec) -> Status {
      root->append(rec);
      if (pad.used > pad.limit) return too_sparse(pad.used);
      return Status::success();
    }));
  }

  JsonTable out;
  out.stats.rows = inferer.rows();
  out.stats.late_columns = inferer.names_of(inferer.late());
  out.stats.widened_columns = inferer.names_of(inferer.widened());
  out.stats.padded_cells = pad.used;
  out.stats.keys = inferer.keys();

  std::vector<std::string> names = inferer.root().names;
  std::vector<ColumnPtr> columns;
  columns.reserve(root->children_count());
  uint64_t built = 0;
  for (size_t i = 0; i < root->children_count(); ++i) {
    GW_ASSIGN_OR_RETURN(ColumnPtr col, root->child(i).finish());
    built += col->memory_bytes();
    columns.push_back(std::move(col));
  }
  charge_work(built);
  GW_ASSIGN_OR_RETURN(out.frame, DataFrame::make_unique_names(std::move(names), std::move(columns)));
  return out;
}

}  // namespace

Result<JsonTable> read_json(std::string_view data, const JsonReadOptions& options) {
  // A UTF-8 byte-order mark (common in files saved on Windows) is no part of the JSON text.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  if (options.form == JsonForm::Lines) {
    if (std::optional<JsonTable> table = read_lines_in_chunks(data, options)) return std::move(*table);
  } else if (data.size() >= options.chunk_min_bytes) {
    // A large array is parsed a run of elements at a time, never whole. Should that read fail, the
    // whole document is read as below, which gives the message.
    if (std::optional<DocumentRuns> runs = cut_document(data, std::max<size_t>(options.chunk_min_bytes / 64, 1))) {
      const size_t threads = options.threads != 0 ? options.threads : run_parallelism();
      RecordSource source(data, *runs, threads, options);
      Result<JsonTable> table = read_records(source, data.size(), options);
      if (table.ok()) {
        table->stats.document_runs = runs->runs.size();
        return table;
      }
    }
  }
  RecordSource source(data, options);
  return read_records(source, data.size(), options);
}

}  // namespace gw::json
