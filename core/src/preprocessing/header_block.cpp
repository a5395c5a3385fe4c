// Header blocks of several rows and the column names derived from them.
#include "preprocessing/header_block.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "preprocessing/header_confirmation.h"
#include "base/text/utf8.h"

namespace gw {
namespace {

// Grows a chosen header row into a block of up to five rows and turns the block's texts into
// column names. detect_multi_level_header takes the simple block from header_block_end, then tries
// one leaf row below it and grouping rows above it, with numbers and date-times as the sign that
// data begins. merge_header_rows and header_names_from_row clean each text first and make the
// whole list unique last, so generated names are covered too. Row indexes are 0-based in the code
// and 1-based in the log lines.
constexpr size_t kMaxBlockRows = 5;

// Booleans, errors and ISO date texts have the kind Other, so they do not mark a row as data.
bool has_number_or_date(const HeaderRow& row) {
  for (const auto& e : row.entries()) {
    if (e.cell.is_numeric() || e.cell.is_datetime()) return true;
  }
  return false;
}

// At least one filled cell and no number or date-time among them.
bool is_text_only_row(const HeaderRow& row) { return !row.entries().empty() && !has_number_or_date(row); }

size_t filled_count(const HeaderRow& row) { return row.entries().size(); }

void log_single_row(const ReportHandle& report) { report.debug("[HEADER] No multi-level header detected (single row)"); }

std::string synthetic_name(size_t c) { return fmt::format("column_{}", c); }

}  // namespace

bool row_is_grouping_like(const HeaderRow& row) {
  const auto& entries = row.entries();
  // With cells filled at 0, 1 and 4, the entry before 4 is at 1 rather than 3, which reveals the
  // gap. Empty cells after the last filled one do not count.
  for (size_t k = 0; k < entries.size(); ++k) {
    const size_t col = entries[k].col;
    if (col == 0) continue;
    // The cell just left of a filled cell is empty when it is not the previous stored one.
    if (k == 0 || entries[k - 1].col != col - 1) return true;
  }
  return row_has_duplicate_texts(row);
}

size_t header_block_end(const HeaderRows& rows, size_t d, const ReportHandle& report) {
  // The search starts at row 0, not at d, so a date in a title above the header also sets f and
  // leads to the one-row result.
  size_t f = rows.size();
  for (size_t r = 0; r < rows.size(); ++r) {
    if (has_number_or_date(rows[r])) {
      f = r;
      break;
    }
  }
  // Without a number or date below, nothing tells header rows from data rows: the header is one row.
  if (d + 1 >= f || f == rows.size()) {
    log_single_row(report);
    return d;
  }
  size_t r = d;
  for (;;) {
    if (r - d >= kMaxBlockRows - 1) break;
    // Tested before the step down, so an empty row ends the block but still belongs to it.
    if (rows[r].entries().empty()) break;
    ++r;
    // Row f must stay out of the block: with d = 0 and f = 3, r goes to 1, then 2, and stops.
    // Since d + 1 < f on entry, r cannot step past this check.
    if (r + 1 == f) break;
  }
  if (r == d) {
    log_single_row(report);
    return d;
  }
  report.info(fmt::format("[HEADER] Multi-level header: block rows {}..{} ({} levels)", d + 1, r + 1, r - d + 1));
  return r;
}

HeaderBlock detect_multi_level_header(const HeaderRows& rows, size_t h, const ReportHandle& report) {
  const size_t n = rows.size();
  if (n == 0) return {h, h};
  const size_t d = std::min(h, n - 1);
  size_t b = header_block_end(rows, d, report);
  size_t e = b - d;

  // A leaf row under a grouping row, with data right below it.
  if (e <= 3 && b + 2 < n) {
    // Matters when a number or date-time at or above d made header_block_end give back d alone.
    // With a date in row 0, groups in row 1 (h), leaf names in row 2 and numbers in row 3, b moves
    // from 1 to 2.
    const HeaderRow& group = rows[b];
    const HeaderRow& leaf = rows[b + 1];
    if (row_is_grouping_like(group) && is_text_only_row(leaf) && filled_count(leaf) >= filled_count(group) &&
        has_number_or_date(rows[b + 2])) {
      report.info(fmt::format(
          "[HEADER] Auto multi-level header: bottom level extended down to row {} (grouping row {} + leaf row {})",
          b + 2, b + 1, b + 2));
      b += 1;
      e = b - d;
    }
  }

  // Grouping rows above the block.
  size_t top = d;
  if (d > 0 && e <= 3) {
    for (;;) {
      const size_t u = top - 1;
      const HeaderRow& row = rows[u];
      if (!is_text_only_row(row)) break;
      size_t fullest = 0;
      for (size_t r = top; r <= b; ++r) fullest = std::max(fullest, filled_count(rows[r]));
      if (filled_count(row) > fullest) break;
      if (!row_is_grouping_like(row)) break;
      if (!(b + 1 < n && has_number_or_date(rows[b + 1]))) break;
      report.info(fmt::format("[HEADER] Auto multi-level header: row {} added as upper level (grouping row over rows {}..{})",
                              u + 1, u + 1, b + 1));
      top = u;
      // Stopping at u == 0 keeps top - 1 from wrapping around; the second test holds the block at
      // five rows.
      if (u == 0 || b - u >= kMaxBlockRows - 1) break;
    }
  }

  const HeaderBlock block{top, b};
  if (block == HeaderBlock{d, d}) return block;
  report.info(fmt::format("[HEADER] Auto multi-level header block: rows {}..{} ({} levels)", block.top + 1,
                          block.bottom + 1, block.levels()));
  return block;
}

std::string clean_header_name(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  std::string out;
  out.reserve(t.size() + 8);
  for (char c : t) {
    // Testing single bytes works for UTF-8, as no byte of a multi-byte character equals these
    // ASCII codes. A "\r\n" pair gives three spaces.
    switch (c) {
      case '\n': out += "  "; break;
      case '\r': out += ' '; break;
      case '.': out += '_'; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> make_unique_column_names(std::vector<std::string> names) {
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, size_t> counts;
  taken.reserve(names.size() * 2);
  for (std::string& name : names) {
    if (taken.insert(name).second) continue;
    // The counter is kept per repeated name, so the next repeat resumes after the last suffix. For
    // a, a, a_1 the second becomes a_1, and the third, now taken, becomes a_1_1.
    size_t& k = counts[name];
    std::string candidate;
    do {
      ++k;
      candidate = fmt::format("{}_{}", name, k);
    } while (taken.count(candidate) != 0);
    taken.insert(candidate);
    name = std::move(candidate);
  }
  return names;
}

std::vector<std::string> merge_header_rows(const HeaderRows& rows, size_t top, size_t bottom, size_t columns,
                                           const ReportHandle& report) {
  const size_t last = rows.empty() ? 0 : std::min(bottom, rows.size() - 1);
  // Zero when top lies past the last row; the loop then reads no row and each column gets its
  // generated name.
  const size_t block_rows = rows.empty() || top > last ? 0 : last - top + 1;
  report.debug(fmt::format("[HEADER] Merging {} header rows (top={}, bottom={})", block_rows, top + 1, bottom + 1));

  std::vector<std::string> names;
  names.reserve(columns);
  for (size_t c = 0; c < columns; ++c) {
    std::string joined;
    for (size_t r = top; r < top + block_rows; ++r) {
      const HeaderCell cell = rows[r][c];
      auto text = cell.as_text();
      if (!text) continue;
      std::string part = clean_header_name(*text);
      if (part.empty()) continue;
      if (!joined.empty()) joined += '_';
      joined += part;
    }
    // Points became underscores, so a lone "No." arrives as "No_" and leaves as "No"; underscores
    // inside the name stay. header_names_from_row has no such step and keeps "No_".
    const size_t b = joined.find_first_not_of('_');
    joined = b == std::string::npos ? std::string() : joined.substr(b, joined.find_last_not_of('_') - b + 1);
    // A column without text, or whose texts were only underscores, gets the generated name.
    names.push_back(joined.empty() ? synthetic_name(c) : std::move(joined));
  }
  names = make_unique_column_names(std::move(names));

  report.info(fmt::format("[HEADER] Merged {}-level headers into {} columns", block_rows, names.size()));
  std::vector<std::string> first(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(5, names.size())));
  report.debug(fmt::format("[HEADER] First 5 merged names: {}", debug_quoted_list(first)));
  return names;
}

std::vector<std::string> header_names_from_row(const HeaderRow& row, size_t columns) {
  std::vector<std::string> names;
  names.reserve(columns);
  for (size_t c = 0; c < columns; ++c) {
    std::string name;
    if (auto text = row[c].as_text()) name = clean_header_name(*text);
    names.push_back(name.empty() ? synthetic_name(c) : std::move(name));
  }
  return make_unique_column_names(std::move(names));
}

}  // namespace gw
