// Column-name cleaning (per-character compatibility decomposition, then a whitelist) and uniqueness.
#include "preprocessing/transformer/column_names.h"

#include <utf8proc.h>

#include "base/text/utf8.h"

namespace gw {
namespace {

// Turns header texts into output column names and keeps them distinct within one run. A name is
// decomposed, filtered through the whitelist, trimmed of underscores, prefixed if it starts with a
// digit and then cut to this many characters. make_unique_column_name works on the finished name
// and relies on the caller passing the same NameRecords for the whole run.
constexpr size_t kMaxNameChars = 100;

bool allowed_cyrillic(char32_t cp) { return (cp >= 0x0410 && cp <= 0x044F) || cp == 0x0401 || cp == 0x0451; }

bool allowed(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
         allowed_cyrillic(cp);
}

// Appends the compatibility decomposition (NFKD) of one character, or the character itself.
void append_decomposed(std::u32string& out, char32_t cp) {
  utf8proc_int32_t buf[32];
  int last_boundclass = 0;
  const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buf, 32,
                                         static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT),
                                         &last_boundclass);
  // utf8proc returns a negative number on error and the needed length when the buffer is too
  // small; buf is not usable in either case.
  if (n <= 0 || n > 32) {
    out += cp;
    return;
  }
  for (utf8proc_ssize_t k = 0; k < n; ++k) out += static_cast<char32_t>(buf[k]);
}

}  // namespace

std::string sanitize_column_name(std::optional<bool> enabled, std::string_view name) {
  if (enabled.has_value() && !*enabled) return std::string(name);
  return sanitize_column_name_text(name);
}

std::string sanitize_column_name_text(std::string_view name) {
  // Steps 1-2: decompose what is neither ASCII nor an allowed Cyrillic letter; step 3: every character
  // outside the whitelist becomes "_", runs of "_" collapse to one.
  std::u32string work;
  work.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    char32_t cp = 0;
    const size_t n = decode_utf8(name, i, cp);
    // Russian letters skip the decomposition, which would split й into и and a combining mark and
    // end as "и_". Other accented letters do go through it: "Café" becomes "Cafe" plus a mark,
    // then "Cafe_", and is trimmed to "Cafe".
    if (cp < 0x80 || allowed_cyrillic(cp)) {
      work += cp;
    } else {
      append_decomposed(work, cp);
    }
    i += n;
  }
  std::u32string cleaned;
  cleaned.reserve(work.size());
  for (char32_t cp : work) {
    const char32_t c = allowed(cp) ? cp : U'_';
    if (c == U'_' && !cleaned.empty() && cleaned.back() == U'_') continue;
    cleaned += c;
  }
  size_t b = 0;
  size_t e = cleaned.size();
  while (b < e && cleaned[b] == U'_') ++b;
  while (e > b && cleaned[e - 1] == U'_') --e;
  if (b == e) return "EmptyColumn";
  std::u32string body = cleaned.substr(b, e - b);
  if (body[0] >= U'0' && body[0] <= U'9') body = U"Col_" + body;
  // Cut after the prefix, which counts towards the limit: a name of 100 digits keeps 96 of them
  // behind "Col_".
  if (body.size() > kMaxNameChars) body.resize(kMaxNameChars);
  std::string out;
  out.reserve(body.size() * 2);
  for (char32_t cp : body) append_utf8(out, cp);
  return out;
}

std::string make_unique_column_name(const std::string& proposed, NameRecords& records) {
  if (!records.given.contains(proposed)) {
    records.counters.try_emplace(proposed, 0);
    records.given.insert(proposed);
    return proposed;
  }
  // The counter survives between calls, so suffixes already tried are not tried again. The loop is
  // still needed: if "Date_1" was given as a name of its own, the second "Date" becomes "Date_2".
  // The suffix comes on top of the length limit.
  uint64_t& counter = records.counters[proposed];
  std::string candidate;
  do {
    ++counter;
    candidate = proposed + "_" + std::to_string(counter);
  } while (records.given.contains(candidate));
  records.given.insert(candidate);
  return candidate;
}

}  // namespace gw
