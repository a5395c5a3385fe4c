// The value-table parser: token reader (one token of look-ahead, brace depth), the document's blocks
// in order, the byte shortcut for common values and the token path for the rest.
#include "engines/vt/parser.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/text/strings.h"

namespace gw::vt {
namespace {

using K = VtToken::Kind;
using MaybeToken = std::optional<VtToken>;

// skip_block() accepts 64 open blocks inside the one it skips and fails on the 65th.
constexpr int kMaxSkipNesting = 64;
// This bounds the memory for one value, not its length: later tokens are still read up to the
// closing brace, but are missing from the rebuilt text.
constexpr size_t kMaxKeptTokens = 64;

Error fail(std::string text) { return Error(std::move(text)); }
Error end_of_input(std::string_view description) {
  return fail(fmt::format("VT: файл неожиданно закончился (ожидалось: {})", description));
}

// The first `n` characters of a UTF-8 text, with "…" when it was longer.
std::string cut_chars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls
    // between characters: "Привет" with n = 3 gives "При…".
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i)) + "…";
      ++chars;
    }
  }
  return std::string(s);
}

// Reads one table from front to back; parse_value_table() calls the block methods in file order,
// and each starts where the previous one stopped. Two sources feed it: tokens, through next() and
// peek(), and raw bytes of the lexer's window, through the shortcuts. A token held in ahead_ has
// already left the lexer, so the byte methods may run only while ahead_ is empty. Both ways must
// leave depth_ at the number of blocks still open, because value ends and the final check depend
// on it.
class VtParser {
 public:
  // The limit on absent values is four per input byte plus 1,048,576, so a 1,000-byte file may
  // lack 1,052,576 values in total. The fixed part keeps small files with short records readable.
  VtParser(std::string_view data, size_t window)
      : lexer_(data, window), absent_limit_(4 * static_cast<uint64_t>(data.size()) + (uint64_t{1} << 20)) {}

  // ---- Token reader ----
  Result<MaybeToken> next() {
    MaybeToken t;
    if (ahead_) {
      t = std::move(ahead_);
      ahead_.reset();
    } else {
      auto r = lexer_.next_token();
      if (!r.ok()) return r.error();
      t = std::move(r).value();
    }
    // Braces are counted when a token is handed out, not when it is peeked at. Code that drops
    // ahead_ without calling next() may therefore do so only for tokens that are not braces, or
    // depth_ goes wrong.
    if (t && t->kind == K::Open) ++depth_;
    if (t && t->kind == K::Close) {
      if (depth_ == 0) return fail("VT: лишняя закрывающая скобка — скобки в файле не сбалансированы");
      --depth_;
    }
    return t;
  }
  // The pointer leads into ahead_, so it must not be used after next() or a reset of ahead_. It is
  // null at the end of the input; otherwise repeated calls show the same token.
  Result<const VtToken*> peek() {
    if (!ahead_) {
      auto r = lexer_.next_token();
      if (!r.ok()) return r.error();
      ahead_ = std::move(r).value();
    }
    return ahead_ ? &*ahead_ : nullptr;
  }
  Status expect(K kind, std::string_view description) {
    GW_ASSIGN_OR_RETURN(MaybeToken t, next());
    if (!t) return end_of_input(description);
    if (t->kind != kind) return fail(fmt::format("VT: ожидалось {}, получено {}", description, debug_form(*t)));
    return Status::success();
  }
  Result<VtToken> next_required(std::string_view description) {
    GW_ASSIGN_OR_RETURN(MaybeToken t, next());
    if (!t) return end_of_input(description);
    return std::move(*t);
  }
  // Nothing is returned only at the end of the input, which callers turn into their own message. A
  // comma or brace in place of a value is an error, so an omitted value does not pass as an empty
  // text.
  Result<std::optional<std::string>> next_value() {
    GW_ASSIGN_OR_RETURN(MaybeToken t, next());
    if (!t) return std::optional<std::string>();
    if (!t->has_text()) return fail(fmt::format("VT: ожидалось значение, получено {}", debug_form(*t)));
    return std::optional<std::string>(std::move(t->text));
  }
  // The number may be an atom or a quoted text, with white space around it and one leading plus:
  // `" +12 "` gives 12. An empty text, a minus sign or a decimal point fails the digit test.
  Result<uint64_t> expect_integer(std::string_view description) {
    GW_ASSIGN_OR_RETURN(std::optional<std::string> v, next_value());
    if (!v) return end_of_input(description);
    std::string_view s = *v;
    while (!s.empty() && (is_vt_space(s.front()) || s.front() == '\v')) s.remove_prefix(1);
    while (!s.empty() && (is_vt_space(s.back()) || s.back() == '\v')) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    uint64_t out = 0;
    const bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // A run of digits can still be too large for 64 bits; from_chars then reports an error, and
      // control falls through to the same message as for a text that is no number.
      const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return out;
    }
    return fail(fmt::format("VT: ожидалось целое число ({}), получено `{}`", description, *v));
  }
  // Must be called inside an open block. It reads to the brace that closes that block and consumes
  // it, passing over inner blocks: from just after the `{` of `{a,{b},c}` it stops after the last
  // brace.
  Status skip_block() {
    int nesting = 0;
    while (true) {
      GW_ASSIGN_OR_RETURN(MaybeToken t, next());
      if (!t) return end_of_input("закрывающей скобки блока");
      if (t->kind == K::Open) {
        if (++nesting > kMaxSkipNesting) return fail("VT: слишком глубокая вложенность — файл повреждён");
      } else if (t->kind == K::Close) {
        if (nesting == 0) return Status::success();
        --nesting;
      }
    }
  }
  Status skip_commas() {
    while (true) {
      GW_ASSIGN_OR_RETURN(const VtToken* p, peek());
      if (p == nullptr || p->kind != K::Comma) return Status::success();
      // Dropping the token without next() is allowed here because a comma does not change depth_.
      ahead_.reset();
    }
  }

  // ---- Blocks ----
  Result<VtColumn> parse_column(size_t i) {
    // The expected shape is `{<id>,<name>,{"Pattern",{<letter>,…},…},…}`. The id is later matched
    // against the display block, and the letter of the first type descriptor alone decides the
    // column's class.
    GW_RETURN_IF_ERROR(expect(K::Open, "начало описания колонки"));
    VtColumn col;
    GW_ASSIGN_OR_RETURN(col.id, expect_integer(fmt::format("id колонки №{}", i + 1)));
    GW_RETURN_IF_ERROR(expect(K::Comma, "разделитель после id колонки"));
    GW_ASSIGN_OR_RETURN(std::optional<std::string> name, next_value());
    if (!name) return end_of_input("имя колонки");
    col.name = name->empty() ? "column_" + std::to_string(i) : std::move(*name);
    GW_RETURN_IF_ERROR(expect(K::Comma, "разделитель после имени колонки"));
    GW_RETURN_IF_ERROR(expect(K::Open, "начало блока типа `{\"Pattern\",…}`"));
    GW_ASSIGN_OR_RETURN(MaybeToken pattern, next());
    if (!pattern) return end_of_input("блок \"Pattern\" в описании колонки");
    // A marker has one character and can never equal "Pattern"; its text is taken over only for
    // the message below. Other tokens, and markers outside the listed characters, leave the text
    // empty and fail in the same way.
    std::string_view pattern_text;
    if (pattern->kind == K::Str || pattern->kind == K::Atom) {
      pattern_text = pattern->text;
    } else if (pattern->kind == K::Marker && std::string_view("#012BDLNSU").find(pattern->text[0]) != std::string_view::npos) {
      pattern_text = pattern->text;
    }
    if (!str::iequals(pattern_text, "Pattern")) {
      return fail(fmt::format("VT: колонка №{} (`{}`): ожидался блок \"Pattern\", получено `{}`", i + 1, col.name,
                              pattern_text));
    }
    GW_ASSIGN_OR_RETURN(MaybeToken sep, next());
    if (!sep) return end_of_input("разделитель внутри \"Pattern\"");
    // In `{"Pattern"}` this brace has already closed the pattern block, so a single skip_block()
    // ends the column description. No type is declared, and the class is left to be found from the
    // values.
    if (sep->kind == K::Close) {
      col.type_class = VtTypeClass::Untyped;
      GW_RETURN_IF_ERROR(skip_block());
    } else if (sep->kind == K::Comma) {
      GW_RETURN_IF_ERROR(expect(K::Open, "описатель типа колонки"));
      GW_ASSIGN_OR_RETURN(std::optional<std::string> letter, next_value());
      col.type_class = letter ? type_class_of_letter(*letter) : VtTypeClass::Untyped;
      // Three blocks are open here: the type descriptor, the pattern block and the column
      // description. For `{0,"A",{"Pattern",{"N",10,2}},"A",0}` the calls stop after `2}`, after
      // the next `}` and after the final `0}`. Further type descriptors in the pattern are passed
      // over by the second call.
      for (int k = 0; k < 3; ++k) GW_RETURN_IF_ERROR(skip_block());
    } else {
      return fail(fmt::format("VT: колонка №{} (`{}`): ожидался разделитель внутри \"Pattern\", получено {}", i + 1,
                              col.name, debug_form(*sep)));
    }
    return col;
  }

  // The (value position, column id) pairs of the display block; consumes the data block's `{`.
  Result<std::vector<std::pair<uint64_t, uint64_t>>> parse_display_block() {
    while (true) {
      GW_ASSIGN_OR_RETURN(MaybeToken t, next());
      if (!t) return fail("VT: не найден блок данных `{1,<строки>…` — файл повреждён");
      if (t->kind != K::Open) continue;
      // The token after a brace is only peeked at. If it is another `{`, as in `{{2,`, it stays
      // held and the next round tests it as a possible start of the block.
      GW_ASSIGN_OR_RETURN(const VtToken* p, peek());
      if (p != nullptr && p->is_text("2")) {
        ahead_.reset();
        break;
      }
    }
    GW_RETURN_IF_ERROR(expect(K::Comma, "разделитель после маркера отображения"));
    std::vector<uint64_t> ints;
    while (true) {
      GW_ASSIGN_OR_RETURN(const VtToken* p, peek());
      if (p == nullptr) return end_of_input("блока данных");
      if (p->kind == K::Open) {
        // The data block's brace goes through next() so that depth_ counts it;
        // parse_data_block_header() then starts at the marker inside. The display block's closing
        // brace is taken the same way below.
        GW_ASSIGN_OR_RETURN(MaybeToken open, next());
        break;
      }
      if (p->kind == K::Close || p->kind == K::Comma) {
        GW_ASSIGN_OR_RETURN(MaybeToken skipped, next());
        continue;
      }
      GW_ASSIGN_OR_RETURN(uint64_t v, expect_integer("элемент блока отображения"));
      ints.push_back(v);
      GW_RETURN_IF_ERROR(skip_commas());
    }
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (size_t k = 3; k + 1 < ints.size(); k += 2) pairs.emplace_back(ints[k], ints[k + 1]);
    return pairs;
  }

  // Expects `1,<rows>,` with the opening brace already consumed. The count is returned as
  // declared; parse_records() does not use it to decide where to stop.
  Result<uint64_t> parse_data_block_header() {
    GW_ASSIGN_OR_RETURN(MaybeToken t, next());
    if (!t) return end_of_input("маркер блока данных");
    if (!t->is_text("1")) {
      return fail(fmt::format("VT: ожидался блок данных `{{1,…}}`, получено `{}` — файл повреждён", debug_form(*t)));
    }
    GW_RETURN_IF_ERROR(expect(K::Comma, "разделитель после маркера блока данных"));
    GW_ASSIGN_OR_RETURN(uint64_t rows, expect_integer("количество строк в блоке данных"));
    GW_RETURN_IF_ERROR(expect(K::Comma, "разделитель после количества строк"));
    return rows;
  }

  // Reads records until read_record_head_tokens() says the list has ended, and returns how many
  // there were. Each record pushes one entry into every builder, present or not, so the builders
  // stay equally long. `nested` is indexed by column, like `builders`, while j is a position
  // within the record; order[j] links the two.
  Result<uint64_t> parse_records(std::vector<VtColumnBuilder>& builders, const std::vector<size_t>& order,
                                 std::vector<uint64_t>& nested) {
    const size_t n = builders.size();
    uint64_t count = 0;
    std::optional<std::string> mismatch;
    while (true) {
      const uint64_t record = count + 1;
      std::optional<uint64_t> fast_values;
      // The shortcut needs the lexer to stand at the record's first byte, hence the test for a
      // held token and the skipping of separators. If it does not match, nothing of the head has
      // been consumed and the token path reads it from its start.
      if (!ahead_) {
        skip_space_and_commas();
        fast_values = record_head_shortcut();
      }
      if (fast_values) {
        if (*fast_values != n) {
          return fail(fmt::format("VT: строка {}: ожидалось {} значений, найдено {}", record, n, *fast_values));
        }
      } else {
        GW_ASSIGN_OR_RETURN(bool more, read_record_head_tokens(n, record));
        if (!more) break;
      }
      for (size_t j = 0; j < n; ++j) {
        const size_t target = order[j];
        // The mismatch text is tested after each value, so parsing ends at the first value that
        // does not fit, and the message can name its record and position.
        GW_RETURN_IF_ERROR(read_value(builders[target], record, j, nested[target], mismatch));
        if (mismatch) {
          return fail(fmt::format("VT: строка {}, значение {}: значение не соответствует типу колонки (`{}`) — файл "
                                  "повреждён",
                                  record, j + 1, cut_chars(*mismatch, 40)));
        }
      }
      // A short record can leave a token held, and then the bytes in the window no longer begin at
      // the record's tail. In that case, or with any tail other than `,0}`, skip_block() reads on
      // to the record's closing brace and ignores what comes before it.
      if (!ahead_ && record_tail_shortcut()) {
        ++count;
        continue;
      }
      GW_RETURN_IF_ERROR(skip_block());
      ++count;
    }
    return count;
  }

  // Passes over white space and commas in the window (no token is held).
  void skip_space_and_commas() {
    while (true) {
      std::string_view w = lexer_.buffered();
      if (w.empty()) {
        // Separators can run across a window's end, so the window is moved on and the loop
        // repeats. On return the read position is at a byte that is no separator, or at the end of
        // the input.
        if (!lexer_.refill()) return;
        continue;
      }
      size_t k = 0;
      while (k < w.size() && (is_vt_space(w[k]) || w[k] == ',')) ++k;
      lexer_.consume(k);
      if (k < w.size()) return;
    }
  }

  // `{2,<digits>,<digits>,` whole in the window, as the writer writes a record's head: consumed (the
  // brace counts as an opened block) and the value count answered. Anything else is left to tokens.
  std::optional<uint64_t> record_head_shortcut() {
    const std::string_view w = lexer_.buffered();
    // Seven bytes is the shortest possible head, `{2,0,0,`.
    if (w.size() < 7 || w[0] != '{' || w[1] != '2' || w[2] != ',') return std::nullopt;
    size_t k = 3;
    auto digits = [&](uint64_t& out) {
      const size_t start = k;
      while (k < w.size() && w[k] >= '0' && w[k] <= '9') ++k;
      // Nineteen digits at most reach 9,999,999,999,999,999,999, which still fits in 64 bits, so
      // the sum below cannot overflow. Longer runs are left to expect_integer(). Reaching the
      // window's end also fails, since the number might continue behind it.
      if (k == start || k - start > 19 || k >= w.size() || w[k] != ',') return false;
      out = 0;
      for (size_t i = start; i < k; ++i) out = out * 10 + static_cast<uint64_t>(w[i] - '0');
      ++k;
      return true;
    };
    uint64_t index = 0, values = 0;
    if (!digits(index) || !digits(values)) return std::nullopt;
    lexer_.consume(k);
    // The brace was consumed as a byte and next() never saw it, so it is counted here. The
    // matching decrease comes from record_tail_shortcut() or from the closing token.
    ++depth_;
    return values;
  }

  // `,0}` whole in the window, the writer's end of a record: consumed, closing the record's block.
  bool record_tail_shortcut() {
    const std::string_view w = lexer_.buffered();
    if (w.size() < 3 || w[0] != ',' || w[1] != '0' || w[2] != '}') return false;
    lexer_.consume(3);
    // Balances the increase made for the record's opening brace, whether that was read by the
    // shortcut or by next().
    --depth_;
    return true;
  }

  // A record's head through tokens: true once past the comma after the value count, false when the
  // record list ends there (a closing brace is consumed, anything else left).
  Result<bool> read_record_head_tokens(size_t n, uint64_t record) {
    while (true) {
      GW_ASSIGN_OR_RETURN(const VtToken* p, peek());
      if (p == nullptr) return false;
      if (p->kind == K::Comma) {
        // Separators between records are dropped one by one, so repeated commas do not create
        // empty records.
        ahead_.reset();
        continue;
      }
      if (p->kind == K::Close) {
        GW_ASSIGN_OR_RETURN(MaybeToken close, next());
        return false;
      }
      if (p->kind != K::Open) return false;
      break;
    }
    {
      GW_ASSIGN_OR_RETURN(MaybeToken open, next());
      GW_ASSIGN_OR_RETURN(MaybeToken marker, next());
      if (!marker || !marker->is_text("2")) {
        return fail(fmt::format("VT: строка {}: неожиданный маркер записи `{}`", record,
                                marker ? debug_form(*marker) : std::string("Comma")));
      }
      GW_RETURN_IF_ERROR(expect(K::Comma, "разделитель после маркера записи"));
      GW_ASSIGN_OR_RETURN(uint64_t index, expect_integer("номер записи"));
      (void)index;
      GW_RETURN_IF_ERROR(expect(K::Comma, "разделитель после номера записи"));
      GW_ASSIGN_OR_RETURN(uint64_t values, expect_integer("число значений в записи"));
      // The same check and message as after the byte shortcut, so a wrong value count fails alike
      // on both paths.
      if (values != n) return fail(fmt::format("VT: строка {}: ожидалось {} значений, найдено {}", record, n, values));
      GW_RETURN_IF_ERROR(expect(K::Comma, "разделитель после числа значений"));
    }
    return true;
  }

  // Reads the remaining tokens, which are not otherwise interpreted. The last one must be a
  // closing brace, so `}} x` fails on the text after the structure, while `}}` with one block
  // still open fails on the depth. A surplus closing brace is already refused by next().
  Status check_trailing() {
    MaybeToken last;
    while (true) {
      GW_ASSIGN_OR_RETURN(MaybeToken t, next());
      if (!t) break;
      last = std::move(t);
    }
    if (!last || last->kind != K::Close) {
      return fail("VT: файл не заканчивается закрывающей скобкой — после конца структуры есть мусор");
    }
    if (depth_ != 0) {
      return fail(fmt::format("VT: скобки не сбалансированы — файл обрывается или повреждён (незакрытых блоков: {})",
                              depth_));
    }
    return Status::success();
  }

 private:
  // One value of record `record` at position j (0-based) into `b`.
  Status read_value(VtColumnBuilder& b, uint64_t record, size_t j, uint64_t& nested,
                    std::optional<std::string>& mismatch) {
    // With a token held, the window starts behind it, so the bytes must not be looked at. After a
    // failed shortcut the token path starts at the same byte, because try_shortcut() consumes
    // nothing when it answers false.
    if (!ahead_) {
      skip_space_and_commas();
      if (try_shortcut(b, mismatch)) return Status::success();
    }
    return read_value_tokens(b, record, j, nested, mismatch);
  }

  // The byte shortcut: a whole common value block in the window.
  bool try_shortcut(VtColumnBuilder& b, std::optional<std::string>& mismatch) {
    // Every way out with false comes before a push and before consume(), so the token path can
    // read the same value again without storing it twice. A matched block is consumed with both of
    // its braces, which is why depth_ stays untouched.
    const std::string_view w = lexer_.buffered();
    if (w.size() < 6 || w[0] != '{' || w[1] != '"' || w[3] != '"') return false;
    const char x = w[2];
    switch (x) {
      case 'B':
        if (w.size() >= 7 && w[4] == ',' && (w[5] == '0' || w[5] == '1') && w[6] == '}') {
          b.push_cell(VtCell::boolean(w[5] == '1'), mismatch);
          lexer_.consume(7);
          return true;
        }
        return false;
      case 'D': {
        // The block is exactly 20 bytes: `{"D",` takes 5, the date 14 and the closing brace 1, at
        // index 19. Fourteen digits fit easily in 64 bits.
        if (w.size() < 20 || w[4] != ',' || w[19] != '}') return false;
        uint64_t v = 0;
        for (size_t k = 5; k < 19; ++k) {
          if (w[k] < '0' || w[k] > '9') return false;
          v = v * 10 + static_cast<uint64_t>(w[k] - '0');
        }
        b.push_cell(VtCell::date_number(v), mismatch);
        lexer_.consume(20);
        return true;
      }
      case 'L':
      case 'U':
        if (w[4] != '}') return false;
        b.push_cell(VtCell::empty(), mismatch);
        lexer_.consume(5);
        return true;
      case 'N': {
        if (w[4] != ',') return false;
        size_t k = 5;
        while (k < w.size() && ((w[k] >= '0' && w[k] <= '9') || w[k] == '+' || w[k] == '-' || w[k] == '.' ||
                                w[k] == 'e' || w[k] == 'E')) {
          ++k;
        }
        // Without a closing brace in the window the number may go on behind its end, so it is not
        // pushed: `{"N",12` could be the start of 125.
        if (k >= w.size() || w[k] != '}') return false;
        // `{"N",}` has no digits at all and is stored as an empty cell, not as zero.
        if (k == 5) {
          b.push_cell(VtCell::empty(), mismatch);
        } else {
          auto v = parse_vt_number(w.substr(5, k - 5));
          // The scan accepts the right characters in any order, so something like `1-2` gets this
          // far and is turned down only by the number parser.
          if (!v) return false;
          b.push_cell(VtCell::number(*v), mismatch);
        }
        lexer_.consume(k + 1);
        return true;
      }
      case 'S': {
        if (w[4] != ',' || w[5] != '"') return false;
        const void* q = std::memchr(w.data() + 6, '"', w.size() - 6);
        if (q == nullptr) return false;
        const size_t end = static_cast<size_t>(static_cast<const char*>(q) - w.data());
        // The first quote found must be the closing one. In `{"S","a""b"}` it is followed by
        // another quote, so the block goes to the token path, where the lexer joins the doubled
        // quote.
        if (end + 1 >= w.size() || w[end + 1] != '}') return false;
        const std::string_view text = w.substr(6, end - 6);
        // These bytes have not passed through the lexer, so its UTF-8 check is repeated here.
        // Invalid text is left to the token path, which reports the error.
        if (!simdjson::validate_utf8(text.data(), text.size())) return false;
        b.push_cell(VtCell::of_text(text), mismatch);
        lexer_.consume(end + 2);
        return true;
      }
      default: return false;
    }
  }

  // The cell the byte shortcut makes of `{"<typed>",<atom>}`, or nothing when it would not match.
  static std::optional<VtCell> shortcut_cell(char typed, std::string_view atom) {
    // The conditions must stay equal to those in try_shortcut(). For 'D', `20240131093000` gives a
    // date cell, while 13 digits or a dash give nothing and the value is pushed as a block
    // instead.
    switch (typed) {
      case 'B':
        if (atom == "0" || atom == "1") return VtCell::boolean(atom == "1");
        return std::nullopt;
      case 'D': {
        if (atom.size() != 14) return std::nullopt;
        uint64_t v = 0;
        for (char c : atom) {
          if (c < '0' || c > '9') return std::nullopt;
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        return VtCell::date_number(v);
      }
      case 'N': {
        for (char c : atom) {
          if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return std::nullopt;
        }
        if (auto v = parse_vt_number(atom)) return VtCell::number(*v);
        return std::nullopt;
      }
      default: return std::nullopt;
    }
  }

  Status read_value_tokens(VtColumnBuilder& b, uint64_t record, size_t j, uint64_t& nested,
                           std::optional<std::string>& mismatch) {
    GW_ASSIGN_OR_RETURN(const VtToken* p, peek());
    if (p == nullptr || p->kind != K::Open) {
      // A record may hold fewer value blocks than it declares; the empty cells this adds are bounded by
      // the file's size, so short records cannot make a table far larger than the file.
      if (++absent_ > absent_limit_) {
        return fail(fmt::format("VT: строка {}: в записях не хватает значений — таблица заняла бы больше {} пустых "
                                "ячеек при размере файла {} байт: файл повреждён",
                                record, absent_limit_, lexer_data_size()));
      }
      // The token that is no opening brace stays held, so the remaining values of this record are
      // absent too. With two columns, `{2,0,2,{"N",1},0}` fills the second from here, and
      // skip_block() then reads the `0` and the brace.
      b.push_block(nullptr, mismatch);
      return Status::success();
    }
    // Taken before the opening brace is counted. next() lowers depth_ before it returns a closing
    // brace, so the value's own brace is the one that brings the depth back to this number; braces
    // of inner blocks leave it higher.
    const int record_depth = depth_;
    GW_ASSIGN_OR_RETURN(MaybeToken open, next());
    const std::string cut = fmt::format("VT: строка {}, колонка {}: файл обрывается внутри значения", record, j + 1);
    auto in_value = [&]() -> Result<VtToken> {
      GW_ASSIGN_OR_RETURN(MaybeToken t, next());
      if (!t) return fail(cut);
      return std::move(*t);
    };
    auto closes = [&](const VtToken& t) { return t.kind == K::Close && depth_ == record_depth; };

    std::vector<VtToken> kept;
    bool finished = false;
    GW_ASSIGN_OR_RETURN(VtToken z, in_value());
    if (closes(z)) {
      finished = true;
    } else {
      GW_ASSIGN_OR_RETURN(VtToken t2, in_value());
      if (closes(t2)) {
        VtValueBlock block;
        // The block holds a single token. `{"S"}` is a present, empty text; with another token,
        // such as `{"U"}`, the value is marked as not present.
        block.present = z.is_text("S");
        if (block.present) block.payload = std::string();
        b.push_block(&block, mismatch);
        return Status::success();
      }
      // `{"B",…}`, `{"D",…}` and `{"N",…}` read here as the byte shortcut reads them, so a value's
      // meaning never depends on where the window happens to end.
      const char typed = (z.kind == K::Marker || z.kind == K::Str) && z.text.size() == 1 ? z.text[0] : '\0';
      kept.push_back(std::move(z));
      if (t2.kind == K::Comma) {
        kept.push_back(std::move(t2));
        GW_ASSIGN_OR_RETURN(VtToken y, in_value());
        if (closes(y)) {
          // `{"N", }` with white space, or cut by the window's end, has to give the same empty
          // cell as the byte shortcut. Other types without a value keep their rebuilt text, for
          // example `{"S",}`.
          if (typed == 'N') {
            b.push_cell(VtCell::empty(), mismatch);
            return Status::success();
          }
          finished = true;
        } else if (y.has_text()) {
          GW_ASSIGN_OR_RETURN(VtToken t3, in_value());
          if (closes(t3)) {
            // Only unquoted values are tried as typed cells, because the byte shortcut does not
            // match `{"N","5"}` either. That value is pushed as a block with the payload `5`.
            if (y.kind == K::Atom) {
              if (auto cell = shortcut_cell(typed, y.text)) {
                b.push_cell(*cell, mismatch);
                return Status::success();
              }
            }
            VtValueBlock block;
            block.payload = std::move(y.text);
            b.push_block(&block, mismatch);
            return Status::success();
          }
          kept.push_back(std::move(y));
          kept.push_back(std::move(t3));
        } else {
          kept.push_back(std::move(y));
        }
      } else {
        kept.push_back(std::move(t2));
      }
    }
    // The rest of the block: up to the brace that closes it, keeping at most 64 tokens.
    bool inner = std::any_of(kept.begin(), kept.end(), [](const VtToken& t) { return t.kind == K::Open; });
    while (!finished) {
      GW_ASSIGN_OR_RETURN(VtToken t, in_value());
      if (closes(t)) break;
      if (t.kind == K::Open) inner = true;
      if (kept.size() < kMaxKeptTokens) kept.push_back(std::move(t));
    }
    VtValueBlock block;
    if (inner) {
      // A value with an inner block is not rebuilt; the label takes its place, and the column's
      // counter later feeds the warning in parse_value_table().
      block.raw = std::string(kNestedLabel);
      block.nested = true;
      ++nested;
    } else {
      block.raw = "{";
      for (const VtToken& t : kept) {
        switch (t.kind) {
          case K::Open: block.raw += '{'; break;
          case K::Close: block.raw += '}'; break;
          case K::Comma: block.raw += ','; break;
          case K::Atom: block.raw += t.text; break;
          case K::Marker: block.raw += '"' + t.text + '"'; break;
          case K::Str:
            block.raw += '"';
            for (char c : t.text) {
              block.raw += c;
              // The lexer has reduced doubled quotes to one, so they are doubled again to give the
              // text its file form.
              if (c == '"') block.raw += '"';
            }
            block.raw += '"';
            break;
        }
      }
      block.raw += '}';
      if (kept.size() == 3 && kept[1].kind == K::Comma && kept[0].has_text() && kept[2].has_text()) {
        block.payload = kept[2].text;
      }
    }
    b.push_block(&block, mismatch);
    return Status::success();
  }

  // Inverts the formula in the constructor: (1,052,576 - 1,048,576) / 4 = 1,000 bytes. The two
  // must be changed together.
  uint64_t lexer_data_size() const { return (absent_limit_ - (uint64_t{1} << 20)) / 4; }

  VtLexer lexer_;
  MaybeToken ahead_;
  int64_t depth_ = 0;
  uint64_t absent_ = 0;  // values a record declared but did not hold
  uint64_t absent_limit_;
};

// Position j of a record goes to builder order[j].
std::vector<size_t> column_order(const std::vector<VtColumn>& columns,
                                 const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  // Example with ids 0, 1, 2 and the pairs (0,1) and (1,0): the column with id 1 gets position 0,
  // the one with id 0 gets position 1, and the third takes the free position 2. The result is {1,
  // 0, 2}, so a record's first value goes to the second builder.
  const size_t n = columns.size();
  std::vector<size_t> identity(n);
  for (size_t j = 0; j < n; ++j) identity[j] = j;
  std::vector<std::optional<size_t>> pos(n);
  for (const auto& [position, id] : pairs) {
    // A position outside the record is ignored, and its column is treated as one without a pair.
    // The same holds for ids that match no column.
    if (position >= n) continue;
    for (size_t c = 0; c < n; ++c) {
      if (columns[c].id == id) {
        // With duplicate ids the first column takes the pair. If several pairs name the same
        // column, the last one wins.
        pos[c] = static_cast<size_t>(position);
        break;
      }
    }
  }
  std::vector<uint8_t> used(n, 0);
  for (const auto& p : pos) {
    if (p) used[*p] = 1;
  }
  size_t next_free = 0;
  for (size_t c = 0; c < n; ++c) {
    if (pos[c]) continue;
    size_t k = next_free;
    while (k < n && used[k]) ++k;
    if (k < n) {
      pos[c] = k;
      used[k] = 1;
      // Positions below k are all in use by now, so the next search need not start from zero
      // again.
      next_free = k + 1;
    }
  }
  std::vector<std::optional<size_t>> map(n);
  for (size_t c = 0; c < n; ++c) {
    // Two columns on the same position cannot both be served, so the whole display order is
    // dropped and values go to the columns in declared order.
    if (!pos[c] || map[*pos[c]]) return identity;
    map[*pos[c]] = c;
  }
  std::vector<size_t> order(n);
  for (size_t j = 0; j < n; ++j) {
    if (!map[j]) return identity;
    order[j] = *map[j];
  }
  return order;
}

}  // namespace

Result<ParsedTable> parse_value_table(std::string_view data, std::string_view path, const ReportHandle& report,
                                      size_t window) {
  report.info(fmt::format("[VT] Loading 1C value table: {}", path));
  report.record_memory("vt_load_before");
  StageTimer timer(report, "VT:Parse value table");
  VtParser p(data, window);

  // The head has the form `{<marker>,<guid>,{<version>,{<n>,`. Marker, GUID and version are read
  // only to move past them; their content is not compared with anything. Three blocks are open
  // when the column descriptions begin.
  GW_RETURN_IF_ERROR(p.expect(K::Open, "начало файла (ожидалась `{`)"));
  GW_ASSIGN_OR_RETURN([[maybe_unused]] VtToken format_marker, p.next_required("маркер формата"));
  GW_RETURN_IF_ERROR(p.expect(K::Comma, "разделитель после маркера формата"));
  GW_ASSIGN_OR_RETURN([[maybe_unused]] VtToken guid, p.next_required("GUID таблицы"));
  GW_RETURN_IF_ERROR(p.expect(K::Comma, "разделитель после GUID таблицы"));
  GW_RETURN_IF_ERROR(p.expect(K::Open, "начало блока описания `{9,…}`"));
  GW_ASSIGN_OR_RETURN([[maybe_unused]] VtToken version, p.next_required("версия структуры"));
  GW_RETURN_IF_ERROR(p.expect(K::Comma, "разделитель после версии структуры"));
  GW_RETURN_IF_ERROR(p.expect(K::Open, "начало списка колонок"));
  GW_ASSIGN_OR_RETURN(uint64_t n, p.expect_integer("число колонок в заголовке"));
  // Later steps rely on at least one column, as records without values would hold no data to count
  // rows by.
  if (n == 0) return fail("VT: в заголовке объявлено 0 колонок");
  GW_RETURN_IF_ERROR(p.expect(K::Comma, "разделитель после числа колонок"));

  // Descriptions are read one by one: a declared count the file cannot back fails at its end.
  std::vector<VtColumn> columns;
  for (uint64_t i = 0; i < n; ++i) {
    // Drops the commas between descriptions. They are not skipped after the last one, so a comma
    // before the closing brace of the list is an error.
    GW_RETURN_IF_ERROR(p.skip_commas());
    GW_ASSIGN_OR_RETURN(VtColumn col, p.parse_column(static_cast<size_t>(i)));
    columns.push_back(std::move(col));
  }
  GW_RETURN_IF_ERROR(p.expect(K::Close, "конец списка колонок"));

  GW_ASSIGN_OR_RETURN(auto pairs, p.parse_display_block());
  const std::vector<size_t> order = column_order(columns, pairs);
  GW_ASSIGN_OR_RETURN(uint64_t rows, p.parse_data_block_header());

  // Room for the declared rows, but no more than the file could hold: a record of N values takes at
  // least N + 8 bytes.
  const uint64_t possible = data.size() / (columns.size() + 8) + 1;
  const size_t reserve = static_cast<size_t>(std::min(rows, possible));
  std::vector<VtColumnBuilder> builders;
  builders.reserve(columns.size());
  for (const VtColumn& c : columns) builders.emplace_back(c.type_class, reserve);
  std::vector<uint64_t> nested(columns.size(), 0);

  GW_ASSIGN_OR_RETURN(uint64_t read, p.parse_records(builders, order, nested));
  // The loop in parse_records() stops where the record list ends, so both missing and surplus
  // records show up as a difference here.
  if (read != rows) {
    return fail(fmt::format("VT: в заголовке указано строк — {}, фактически прочитано — {}: файл повреждён или обрезан",
                            rows, read));
  }
  GW_RETURN_IF_ERROR(p.check_trailing());

  ParsedTable out;
  for (size_t c = 0; c < columns.size(); ++c) {
    // The names are copied before `columns` is moved away below, so the warnings show them as they
    // were before vt_finish_columns() makes names unique.
    if (nested[c] != 0) out.nested.emplace_back(columns[c].name, nested[c]);
  }
  out.rows = rows;
  out.columns = vt_finish_columns(std::move(builders), std::move(columns), rows);
  timer.finish();

  report.info(fmt::format("[VT] разобрано: {} строк × {} колонок", rows, out.columns.size()));
  for (const auto& [name, count] : out.nested) {
    report.warn(fmt::format("[VT] колонка «{}»: вложенные значения не поддерживаются — {} значений заменены меткой «{}»",
                            name, count, kNestedLabel));
  }
  return out;
}

}  // namespace gw::vt
