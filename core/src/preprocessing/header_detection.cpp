// Header row detection: row features, scores, the fallback rule and the custom pattern lists.
#include "preprocessing/header_detection.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text/utf8.h"
#include "settings/core_settings.h"
#include "util/run_context.h"

namespace gw {
namespace {

using rx::RegexPtr;

// Finds the row of a sheet that holds the column titles. header_row_features reduces each scanned
// row to counts and flags and hands its trimmed texts to header_text_bonus; detect_header_row then
// turns those features into one score per row, taking the neighbouring rows into account. Pattern
// texts that fail to compile are dropped, and the built-in lists are compiled on first use. The
// process-wide custom list can be replaced at run time, so its reader and its writer both hold
// g_custom_mu. fallback_header_row needs no patterns and weighs numbers against text only.
std::vector<RegexPtr> compile_all(const std::vector<std::string>& texts) {
  std::vector<RegexPtr> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    auto re = rx::Regex::compile(t);
    if (re.ok()) out.push_back(std::move(re).value());
  }
  return out;
}

// An empty list gives false, so a detector with no custom patterns simply gets no custom match.
bool any_search(const std::vector<RegexPtr>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const RegexPtr& re) { return re->search(text); });
}

// Built once per process, read-only afterwards.
const std::vector<RegexPtr>& date_shape_patterns() {
  static const std::vector<RegexPtr> kList = compile_all({
      R"(^\d{2}.\d{2}.\d{4}$)",
      R"(^\d{4}-\d{2}-\d{2}$)",
      R"(^\d{2}/\d{2}/\d{4}$)",
      R"(^\d{1,2}\s+[а-яА-Я]+\s+\d{4}$)",
  });
  return kList;
}

const std::vector<RegexPtr>& service_row_patterns() {
  // The words are not tied to word boundaries: "Updated" counts through "date". Some of them are
  // also column titles, so a "Date" cell marks its row as service and still earns a keyword bonus
  // of its own.
  static const std::vector<RegexPtr> kList = compile_all({
      "(?i)дата|версия|составил|утверждаю|страница|отчет|таблица",
      "(?i)date|version|created|approved|page|report|table",
      "(?i)дата|версія|склав|затверджую|сторінка|звіт",
  });
  return kList;
}

const std::vector<RegexPtr>& latin_word_pattern() {
  // A run of four Latin letters is required before a row can count as transliterated, so short
  // marks such as "ID" or "kg" among Cyrillic titles do not trigger it.
  static const std::vector<RegexPtr> kList = compile_all({"[a-zA-Z]{4,}"});
  return kList;
}

const std::vector<RegexPtr>& column_role_patterns() {
  // Each entry is one role, and header_text_bonus adds 2 per entry that matches, not per word.
  // "Total count" hits one entry and gets 2; "Order date id" hits the first and the third and gets
  // 4.
  static const std::vector<RegexPtr> kList = compile_all({
      "(?i)(дата|date|день|day|месяц|month|год|year)",
      "(?i)(количество|кол-во|число|number|count|qty|quantity|сумма|sum|total)",
      "(?i)(id|код|code|артикул|sku|article)",
      "(?i)(флаг|flag|active|активен|статус|status)",
  });
  return kList;
}

// The process-wide custom list, for detectors built without a list of their own.
std::mutex g_custom_mu;
// Guarded by g_custom_mu for reading as well as writing, because a replacement may come while a
// detector on another thread is searching.
std::vector<RegexPtr> g_custom_patterns;

bool is_upper(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LU; }

// Wider than is_upper: letters without case count too, as do letter-like numerals such as the
// single character Ⅳ (category NL).
bool is_letter(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_NL:
      return true;
    default:
      return false;
  }
}

// The four printable ASCII ranges between the digits and letters. The space (0x20) is outside
// them, so "ORDER ID" is not "all upper or punctuation" and is accepted for its capitals instead.
bool is_ascii_punct(char32_t cp) {
  return (cp >= 0x21 && cp <= 0x2F) || (cp >= 0x3A && cp <= 0x40) || (cp >= 0x5B && cp <= 0x60) ||
         (cp >= 0x7B && cp <= 0x7E);
}

// The code points of a text (ill-formed bytes as U+FFFD).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += decode_utf8(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

// Latin (A-Z, a-z) and basic Cyrillic (U+0410..U+044F, Ё, ё) letters of a text.
void count_scripts(std::string_view s, uint64_t& latin, uint64_t& cyrillic) {
  // Adds to the caller's totals without resetting them, which lets a row accumulate over its
  // cells. ASCII bytes are handled without decoding. Letters outside the listed ranges, such as
  // the Ukrainian і (U+0456), count for neither script.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) ++latin;
      ++i;
      continue;
    }
    char32_t cp = 0;
    i += decode_utf8(s, i, cp);
    if ((cp >= 0x0410 && cp <= 0x044F) || cp == 0x0401 || cp == 0x0451) ++cyrillic;
  }
}

bool row_has_number(const HeaderRow& row) {
  for (const auto& e : row.entries()) {
    if (e.cell.is_numeric()) return true;
  }
  return false;
}

}  // namespace

// The result is never null, even when no text compiles. A detector given such an empty list
// therefore still uses it and does not turn to the process-wide one.
HeaderPatterns compile_header_patterns(const std::vector<std::string>& texts) {
  return std::make_shared<const std::vector<RegexPtr>>(compile_all(texts));
}

void set_custom_header_patterns(const std::vector<std::string>& texts) {
  // Held over the clearing and the compiling, so a concurrent matches_custom sees either the old
  // list or the complete new one.
  std::lock_guard lock(g_custom_mu);
  g_custom_patterns.clear();
  for (const std::string& t : texts) {
    auto re = rx::Regex::compile(t);
    if (re.ok()) g_custom_patterns.push_back(std::move(re).value());
  }
}

HeaderDetector::HeaderDetector(const HeaderRows& rows, const ReportHandle& report, HeaderPatterns custom)
    : rows_(rows), report_(report), custom_(std::move(custom)), settings_(HeaderDetectorSettings::from_core_settings()) {
  report_.debug(fmt::format("[HEADER] Initializing detector: max_rows={}, max_len={}, min_len={}, translit_thresh={}",
                            settings_.max_rows_to_scan, settings_.max_header_length, settings_.min_header_length,
                            settings_.translit_ratio_threshold));
}

bool HeaderDetector::matches_custom(std::string_view text) const {
  // The detector's own list is immutable and needs no lock; the process-wide one stays locked for
  // the whole search, since a replacement would destroy the patterns in use.
  if (custom_) return any_search(*custom_, text);
  std::lock_guard lock(g_custom_mu);
  return any_search(g_custom_patterns, text);
}

// Runs the rejections first and the custom patterns after them, so a custom pattern cannot rescue
// a text that is too long, ends in punctuation or starts with a digit. The caller must pass
// trimmed text, because the first and last characters decide some of the tests.
std::optional<int32_t> HeaderDetector::header_text_bonus(std::string_view text) const {
  const bool trace = log_level_enabled(LogLevel::Trace);
  // A character takes at most four bytes: a text of more than four bytes per allowed character is
  // too long whatever it holds, and is not decoded (a cell may hold megabytes).
  if (text.size() / 4 > settings_.max_header_length) {
    if (trace) {
      // Bytes of the form 10xxxxxx continue a character, so counting the others gives the length
      // without decoding: "да" has four bytes, two of them continuations, and counts as 2.
      const size_t len = static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }));
      report_.trace(fmt::format("[HEADER] Rejected (too long): '{}' ({} > {})", text, len, settings_.max_header_length));
    }
    return std::nullopt;
  }
  const std::vector<char32_t> cps = code_points(text);
  const size_t len = cps.size();
  // The exact test, in characters. With a limit of 50, a text of 60 ASCII letters passes the byte
  // test above (60 / 4 = 15) and is refused here.
  if (len > settings_.max_header_length) {
    if (trace) report_.trace(fmt::format("[HEADER] Rejected (too long): '{}' ({} > {})", text, len, settings_.max_header_length));
    return std::nullopt;
  }
  if (len < settings_.min_header_length) {
    if (trace) report_.trace(fmt::format("[HEADER] Rejected (too short): '{}' ({} < {})", text, len, settings_.min_header_length));
    return std::nullopt;
  }
  if (len == 0) return std::nullopt;  // only with a minimum length of 0; nothing below applies
  const char32_t last = cps.back();
  if (last == ',' || last == '.' || last == ':' || last == ';') {
    if (trace) report_.trace(fmt::format("[HEADER] Rejected (punctuation): '{}'", text));
    return std::nullopt;
  }
  if (cps.front() >= '0' && cps.front() <= '9') {
    if (trace) report_.trace(fmt::format("[HEADER] Rejected (starts with digit): '{}'", text));
    return std::nullopt;
  }
  if (any_search(date_shape_patterns(), text)) {
    if (trace) report_.trace(fmt::format("[HEADER] Rejected (number/date): '{}'", text));
    return std::nullopt;
  }
  if (matches_custom(text)) {
    if (trace) report_.trace(fmt::format("[HEADER] Accepted (custom pattern): '{}'", text));
    // A flat value that replaces the keyword bonuses: the role patterns below are not consulted
    // for such a text.
    return 3;
  }
  int32_t bonus = 0;
  for (const RegexPtr& re : column_role_patterns()) {
    if (re->search(text)) bonus += 2;
  }
  bool all_upper_or_punct = true, any_upper = false, any_letter = false, only_word_chars = true;
  for (char32_t cp : cps) {
    const bool upper = is_upper(cp);
    const bool letter = upper || is_letter(cp);
    any_upper |= upper;
    any_letter |= letter;
    if (!upper && !is_ascii_punct(cp)) all_upper_or_punct = false;
    if (!letter && !is_unicode_space(cp) && cp != '-' && cp != '_' && cp != '.') only_word_chars = false;
  }
  // One reason is enough. "price" passes as letters only; "size (cm)" has no capital and no
  // keyword, and its parentheses break the last test, so it is refused, while "Size (cm)" passes
  // for its capital.
  const bool accepted = all_upper_or_punct || any_upper || bonus > 0 || (any_letter && only_word_chars);
  if (!accepted) return std::nullopt;
  if (trace) report_.trace(fmt::format("[HEADER] Accepted: '{}' (bonus={})", text, bonus));
  return bonus;
}

// Walks only the stored entries of the row, while f.cells takes the full width, so the difference
// between cells and filled is the number of empty positions. A blank text has an entry but is not
// counted as filled.
RowFeatures HeaderDetector::header_row_features(size_t row_index, const HeaderRow& row) const {
  RowFeatures f;
  f.row_index = row_index;
  f.cells = static_cast<uint32_t>(row.size());
  uint64_t latin = 0, cyrillic = 0;
  bool latin_word = false;
  // Every text of the window is searched by several patterns: long texts shared by many cells make
  // this the run's work too.
  WorkMeter scanned;
  const auto& entries = row.entries();
  for (size_t k = 0; k < entries.size(); ++k) {
    // Example for the merged count: in a row of 5 cells with entries in columns 0, 1 and 4, column
    // 1 is followed by a gap and adds 1. Column 0 has a neighbour and column 4 is the last
    // position, so merged is 1.
    const HeaderRow::Entry& e = entries[k];
    // merged: a filled cell followed by an empty one (by is_empty alone).
    if (e.col + size_t{1} < row.size() && (k + 1 == entries.size() || entries[k + 1].col != e.col + 1)) ++f.merged;

    const std::optional<std::string_view> text = e.cell.as_text();
    if (text) {
      scanned.add(text->size());
      // Row text tests on the untrimmed text. Joining the texts with single spaces, as the tests are
      // defined, cannot create a match across two cells, so each cell is tested on its own.
      if (!f.translit || !f.service) {
        count_scripts(*text, latin, cyrillic);
        if (!latin_word) latin_word = any_search(latin_word_pattern(), *text);
        // At least one Cyrillic letter is required, which keeps a purely Latin row out and the
        // divisor above zero. "Nomer zakaza" beside "шт" gives 11 / (11 + 2) = 0.85, compared with
        // the threshold. The flag is tested after each text and, once set, stays set whatever
        // follows.
        if (!f.translit && latin_word && cyrillic > 0) {
          const float ratio = static_cast<float>(latin) / static_cast<float>(latin + cyrillic);
          f.translit = ratio > settings_.translit_ratio_threshold;
        }
        if (!f.service) f.service = any_search(service_row_patterns(), *text);
      }
    }

    const std::string_view trimmed = text ? trim_unicode(*text) : std::string_view{};
    if (text && trimmed.empty()) continue;  // a blank text counts as empty
    ++f.filled;
    if (!f.first_filled_col) f.first_filled_col = e.col;
    if (e.cell.is_numeric()) ++f.numbers;
    if (text) {
      if (auto bonus = header_text_bonus(trimmed)) {
        ++f.headers;
        f.bonus += *bonus;
      }
    }
  }
  if (f.filled > 0) {
    report_.debug(fmt::format("[HEADER] Row {}: filled={}, numbers={}, headers={}, merged={}, translit={}, service={}",
                              row_index + 1, f.filled, f.numbers, f.headers, f.merged, f.translit, f.service));
  }
  return f;
}

std::optional<RowFeatures> HeaderDetector::row_features_at(size_t row_index) const {
  if (row_index >= rows_.size()) return std::nullopt;
  return header_row_features(row_index, rows_[row_index]);
}

// Works in two passes, because a score looks at the row above and up to three rows below, whose
// features must already exist.
std::optional<size_t> HeaderDetector::detect_header_row() const {
  report_.info("[HEADER] Starting header detection");
  const auto start = std::chrono::steady_clock::now();
  const size_t max_empty = settings_.max_empty_streak;

  std::vector<RowFeatures> feats;
  size_t empty_streak = 0;
  const size_t limit = std::min(rows_.size(), settings_.max_rows_to_scan);
  for (size_t r = 0; r < limit; ++r) {
    // Only a row without entries lengthens the streak. A row of blank texts has entries and resets
    // it, although its filled count is 0.
    if (rows_[r].entries().empty()) {
      ++empty_streak;
      // Stops before the row is stored: with a limit of 3, the first two empty rows are scored and
      // the third is not. If the limit is reached before any row was stored, the result is none.
      if (empty_streak >= max_empty) {
        report_.debug(fmt::format("[HEADER] Early stop at row {}: {} empty rows in a row", r + 1, empty_streak));
        break;
      }
    } else {
      empty_streak = 0;
    }
    // Every row passed over is stored, empty ones included, so feats[k] is always sheet row k. The
    // function returns its position in feats as the row index and depends on this.
    feats.push_back(header_row_features(r, rows_[r]));
  }
  if (feats.empty()) {
    report_.warn("[HEADER] No features extracted, returning None");
    return std::nullopt;
  }

  const size_t n = feats.size();
  std::vector<float> scores(n);
  std::vector<uint32_t> next_ns(n);
  for (size_t k = 0; k < n; ++k) {
    const RowFeatures& f = feats[k];
    uint32_t next_n = 0;
    for (size_t j = k + 1; j <= k + 3 && j < n; ++j) {
      if (feats[j].numbers > 0) ++next_n;
    }
    next_ns[k] = next_n;
    float base = 0.0f;
    if (f.filled > 0) {
      // The fill factor scales penalties as well as gains. Five titles in five cells give (1 +
      // 5/50) * 15 = 16.5; a data row with two titles and three numbers gives 1.1 * (6 - 12) =
      // -6.6.
      float inner = 3.0f * static_cast<float>(f.headers) - 4.0f * static_cast<float>(f.numbers);
      if (f.translit) inner -= 10.0f;
      if (f.service) inner -= 5.0f;
      if (f.cells != f.filled) inner -= 1.5f * static_cast<float>(f.cells - f.filled);
      base = (1.0f + static_cast<float>(f.filled) / 50.0f) * inner;
    }
    // Example: a row of five plain titles starting in column 0, above three rows with numbers,
    // scores 16.5 + 9 for the three rows + 5 for the row directly below + 5 for the first column =
    // 35.5.
    float score = 2.0f * static_cast<float>(f.bonus) + base;
    if (next_n > 0) score += 3.0f * static_cast<float>(next_n);
    const bool has_next = k + 1 < n;
    if (has_next && feats[k + 1].numbers > 0 && f.headers > 0) score += 5.0f;
    if (f.merged > 0) score += 2.0f * static_cast<float>(f.merged);
    if (f.first_filled_col) {
      if (*f.first_filled_col == 0) {
        score += 5.0f;
      } else if (*f.first_filled_col <= 2) {
        score += 2.0f;
      }
    }
    // Rewards a title row standing alone between empty or service rows. The tests on k and
    // has_next come first because they guard feats[k - 1] and feats[k + 1].
    if (k >= 1 && has_next && f.headers > 0 && (feats[k - 1].filled == 0 || feats[k - 1].service) &&
        (feats[k + 1].filled == 0 || feats[k + 1].service)) {
      score += 8.0f;
    }
    scores[k] = score;
  }

  size_t best = 0;
  for (size_t k = 1; k < n; ++k) {
    // The strict comparison leaves a tie with the upper row. The stable sort below orders ties the
    // same way, so the first logged candidate is the selected row.
    if (scores[k] > scores[best]) best = k;
  }

  std::vector<size_t> order(n);
  for (size_t k = 0; k < n; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
  for (size_t i = 0; i < std::min<size_t>(5, n); ++i) {
    const size_t k = order[i];
    report_.debug(fmt::format("[HEADER] Candidate #{}: row={}, score={:.1f}, headers={}, numbers={}, next_n={}, merged={}",
                              i + 1, k + 1, scores[k], feats[k].headers, feats[k].numbers, next_ns[k], feats[k].merged));
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  report_.info(fmt::format("[HEADER] Selected row {} with score {:.1f} (took {})", best + 1, scores[best],
                           format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
  report_.add_stat("header_detection_time_ms", std::chrono::duration<double, std::milli>(elapsed).count());
  // The recorded and returned index is 0-based, while the log messages count rows from 1.
  report_.add_stat("header_row_index", static_cast<double>(best));
  report_.add_stat("header_detection_score", static_cast<double>(scores[best]));
  return best;
}

// Counts every stored entry as filled, blank texts included, unlike header_row_features.
size_t fallback_header_row(const HeaderRows& rows, const ReportHandle& report) {
  const size_t max_rows = settings::core_settings()->header_detection.fallback_max_rows;
  // Starting at minus infinity lets a row with a negative score win, such as one made of numbers
  // only.
  float best_score = -std::numeric_limits<float>::infinity();
  size_t best = 0;
  const size_t limit = std::min(rows.size(), max_rows);
  for (size_t r = 0; r < limit; ++r) {
    const auto& entries = rows[r].entries();
    if (entries.empty()) continue;
    uint32_t filled = 0, numeric = 0;
    for (const auto& e : entries) {
      ++filled;
      if (e.cell.is_numeric()) ++numeric;
    }
    // Four texts and one number give -3 + 8 = 5, and 10 when the next row holds a number. That
    // next row may lie just past the scan limit, as it is checked against rows.size().
    float score = -3.0f * static_cast<float>(numeric) + 2.0f * static_cast<float>(filled - numeric);
    if (r + 1 < rows.size() && row_has_number(rows[r + 1])) score += 5.0f;
    if (score > best_score) {
      best_score = score;
      best = r;
    }
  }
  report.info(fmt::format("[HEADER] Fallback selected row {} with score {:.1f}", best + 1, best_score));
  return best;
}

}  // namespace gw
