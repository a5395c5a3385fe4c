// Date rules: format-to-regex, the rule list of a conversion, custom_dates.json and the regex caches.
#include "preprocessing/date_rules.h"

#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace gw {
namespace {

// Turns date formats into regex rules and finds the rule that fits most of a column's values.
// date_rules_from_formats chooses the rule list; best_date_rule fetches the compiled set for that
// list through cached_regex_set, matches each present value and counts the hits per rule. Pattern
// i of a set belongs to rule i of the list, so the list's order must stay the same from compiling
// to counting. The custom rules are loaded once and then only read, while the set cache changes
// only under its mutex.
std::string joined_regex_texts(const DateRules& rules) {
  std::string key;
  for (const auto& r : rules) {
    key += r.regex;
    // A byte that valid UTF-8 never contains ends each regex. Without it the lists {"ab", "c"} and
    // {"a", "bc"} would both join to "abc" and share one set.
    key.push_back('\xFF');
  }
  return key;
}

class RxDateRegexSet final : public DateRegexSet {
 public:
  explicit RxDateRegexSet(rx::RegexSetPtr set) : set_(std::move(set)) {}
  size_t size() const override { return set_->size(); }
  // Replaces the vector's content, so a caller can reuse one vector for many values without
  // clearing it.
  void match(std::string_view text, std::vector<int>* matched) const override { *matched = set_->matches(text); }

 private:
  rx::RegexSetPtr set_;
};

DateRegexSetPtr compile_set(const DateRules& rules) {
  std::vector<std::string> patterns;
  patterns.reserve(rules.size());
  for (const auto& r : rules) patterns.push_back(r.regex);
  auto set = rx::RegexSet::compile(patterns);
  // A single pattern that does not compile voids the whole set, and best_date_rule then finds
  // nothing for that list.
  if (!set.ok()) return nullptr;
  return std::make_shared<RxDateRegexSet>(std::move(set).value());
}

// Rule lists in the set cache; a full cache starts over (the usual working set is a few rule lists).
constexpr size_t kCacheCapacity = 1024;

struct SetCacheEntry {
  std::string texts;  // guards against a hash collision sharing the set of another list
  DateRegexSetPtr set;
};

}  // namespace

// Escaping runs first and leaves % alone, so the placeholders survive it and the regex text put in
// afterwards is not escaped. "%d.%m.%Y" becomes "%d\.%m\.%Y" and then "\d{1,2}\.\d{1,2}\.\d{4}"
// between the anchors.
std::string format_to_regex(std::string_view format) {
  std::string escaped;
  escaped.reserve(format.size() * 2);
  static constexpr std::string_view kMeta = "#$&()*+-.?[\\]^{|}~";
  for (char c : format) {
    if (kMeta.find(c) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(c);
  }
  str::replace_all(escaped, "%Y", "\\d{4}");
  str::replace_all(escaped, "%y", "\\d{2}");
  // One digit is enough, so "1.2.2024" matches "%d.%m.%Y". Only the shape is tested, not the
  // range: "99.99.2024" matches as well.
  for (std::string_view p : {"%m", "%d", "%H", "%M", "%S"}) str::replace_all(escaped, p, "\\d{1,2}");
  str::replace_all(escaped, "%f", "\\d+");
  str::replace_all(escaped, "%b", "[a-zA-Zа-яА-Я]{3,}");
  str::replace_all(escaped, "%B", "[a-zA-Zа-яА-Я]{3,}");
  str::replace_all(escaped, "%z", "(?:[+-]\\d{2}:?\\d{2}|Z)");
  str::replace_all(escaped, "%Z", "[A-Z]{1,4}");
  // Here %T is the literal letter between date and time, as in "2024-01-02T10:00", not strptime's
  // short form of a full time.
  str::replace_all(escaped, "%T", "T");
  // The anchors keep a date-only rule from also matching "01.02.2024 10:00", which would let it
  // tie with the date-time rule.
  std::string out = "(?i)^[\\s\\u00A0]*";
  out += escaped;
  out += "[\\s\\u00A0]*$";
  return out;
}

DateRules default_date_rules() {
  DateRules rules;
  for (const char* f : {"%d.%m.%Y", "%Y-%m-%d", "%d/%m/%Y", "%Y-%m-%d %H:%M:%S", "%d.%m.%Y %H:%M:%S",
                        "%d/%m/%Y %H:%M:%S"}) {
    rules.push_back(DateRule{format_to_regex(f), f});
  }
  return rules;
}

std::optional<std::string> date_format_entry_text(const Json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (entry.is_object()) {
    auto it = entry.find("f");
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

DateRules date_rules_from_list(const Json& entries) {
  DateRules rules;
  if (!entries.is_array()) return rules;
  for (const auto& e : entries) {
    auto text = date_format_entry_text(e);
    // A blank format has to go, since an empty one would give a regex that matches empty values.
    if (!text || is_blank(*text)) continue;
    rules.push_back(DateRule{format_to_regex(*text), *text});
  }
  return rules;
}

DateRules date_rules_from_formats(const std::vector<std::string>& formats) {
  DateRules rules;
  for (const std::string& text : formats) {
    if (!is_blank(text)) rules.push_back(DateRule{format_to_regex(text), text});
  }
  // A list holding only blank formats counts as no configuration and falls through to the custom
  // rules, then to the built-in ones.
  if (!rules.empty()) return rules;
  const auto& custom = load_custom_dates();
  if (custom && !custom->empty()) return *custom;
  return default_date_rules();
}

std::optional<DateRules> load_custom_dates_from(const std::vector<std::string>& directories) {
  for (const auto& dir : directories) {
    std::string path = dir + "/custom_dates.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) continue;
    Json doc = Json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array()) continue;
    DateRules rules = date_rules_from_list(doc);
    // Files are not merged: the first one that yields a rule wins. A file that is unreadable,
    // malformed or without a usable entry just passes the search on to the next directory.
    if (!rules.empty()) return rules;
  }
  return std::nullopt;
}

const std::optional<DateRules>& load_custom_dates() {
  // A function-local static is initialised once; concurrent first callers wait for that load.
  static const std::optional<DateRules> kRules =
      load_custom_dates_from({"/etc/core", "/usr/local/etc/core", ".", "./config"});
  // Later edits to the file are not seen until the process restarts. The two relative directories
  // are resolved against the working directory at the first call.
  return kRules;
}

RegexPtr compile_job_regex(std::string_view pattern, std::string* error) {
  auto re = rx::Regex::compile(pattern);
  if (!re.ok()) {
    if (error) *error = re.error().message();
    return nullptr;
  }
  return std::move(re).value();
}

DateRegexSetPtr cached_regex_set(const DateRules& rules) {
  if (rules.empty()) return nullptr;
  static std::mutex mu;
  static std::unordered_map<uint64_t, SetCacheEntry> cache;
  std::string texts = joined_regex_texts(rules);
  uint64_t key = siphash13_zero_key(texts.data(), texts.size());
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = cache.find(key);
    // The full texts are compared because equal hashes do not prove equal lists. The returned
    // shared_ptr keeps the set alive even if the cache is cleared meanwhile.
    if (it != cache.end() && it->second.texts == texts) return it->second.set;
    if (it != cache.end()) return compile_set(rules);  // a different list under the same key: no sharing
  }
  // Compiled without the lock so that a slow list does not hold up other callers. Two threads may
  // compile the same list at once; the later store replaces an equal set, which does no harm.
  DateRegexSetPtr set = compile_set(rules);
  // Failures are not cached, so a list with a bad pattern is compiled again on each call.
  if (!set) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (cache.size() >= kCacheCapacity) cache.clear();  // job texts must not grow the cache without bound
  cache[key] = SetCacheEntry{std::move(texts), set};
  return set;
}

RegexPtr cached_regex(std::string_view pattern) {
  auto re = rx::cached_regex(pattern);
  return re.ok() ? std::move(re).value() : nullptr;
}

std::optional<std::pair<size_t, size_t>> best_date_rule(const std::vector<std::optional<std::string_view>>& values,
                                                       const DateRules& rules) {
  DateRegexSetPtr set = cached_regex_set(rules);
  if (!set) return std::nullopt;
  std::vector<size_t> counts(rules.size(), 0);
  std::vector<int> matched;
  for (const auto& v : values) {
    if (!v) continue;
    set->match(*v, &matched);
    for (int m : matched) {
      if (m >= 0 && static_cast<size_t>(m) < counts.size()) ++counts[static_cast<size_t>(m)];
    }
  }
  size_t best = 0;
  for (size_t i = 1; i < counts.size(); ++i) {
    // The strict comparison keeps the lower index on a tie. With "%d.%m.%Y" before "%m.%d.%Y", the
    // value "01.02.2024" counts once for both and rule 0 wins.
    if (counts[i] > counts[best]) best = i;
  }
  if (counts.empty() || counts[best] == 0) return std::nullopt;
  return std::make_pair(best, counts[best]);
}

uint64_t siphash13_zero_key(const void* data, size_t len) {
  const auto* in = static_cast<const uint8_t*>(data);
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;  // keys are zero
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  size_t full = len / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = 0;
    // Builds the word in little-endian order from single bytes, so the hash does not depend on the
    // host's byte order or on the alignment of the data.
    for (int k = 7; k >= 0; --k) m = (m << 8) | in[i + static_cast<size_t>(k)];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word holds the 0 to 7 leftover bytes with the low byte of the length on top. For 11
  // bytes, full is 8, three bytes fill bits 0 to 23 and 11 goes into bits 56 to 63.
  uint64_t b = static_cast<uint64_t>(len) << 56;
  for (size_t k = 0; k < len - full; ++k) b |= static_cast<uint64_t>(in[full + k]) << (8 * k);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace gw
