// RE2 behind the job dialect: translation, compile limits, literal replacement and the shared cache.
#include "util/regex.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

namespace gw::rx {
namespace {

// Unicode White_Space (what \s means in the job dialect), as the body of a character class.
constexpr std::string_view kSpaceBody = "\\t-\\r\\x{85}\\p{Z}";
// Unicode word characters (\w): letters, marks, decimal digits and connector punctuation.
constexpr std::string_view kWordBody = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";

std::string shorten_for_message(std::string_view pattern) {
  constexpr size_t kMax = 120;
  if (pattern.size() <= kMax) return std::string(pattern);
  // A three-byte character starting at byte 119 moves the cut back from 120 to 119, so it is left
  // out whole.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(pattern[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
  return std::string(pattern.substr(0, cut)) + "...";
}

Error regex_error(std::string_view pattern, std::string_view detail) {
  std::string m = "invalid regular expression '";
  m += shorten_for_message(pattern);
  m += "': ";
  m += detail;
  return Error(std::move(m));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

RE2::Options re2_options(const RegexOptions& o) {
  RE2::Options opt;
  opt.set_encoding(RE2::Options::EncodingUTF8);
  // Errors are not logged because compile() returns them to its caller.
  opt.set_log_errors(false);
  opt.set_max_mem(o.max_mem);
  opt.set_case_sensitive(!o.case_insensitive);
  return opt;
}

Result<std::string> checked_translation(std::string_view pattern) {
  // The limit applies to the caller's pattern, before translation makes it longer: outside a class
  // \w grows from 2 bytes to 24.
  if (pattern.size() > kRegexMaxPatternBytes) {
    return regex_error(pattern, "pattern too long (" + std::to_string(pattern.size()) + " bytes, at most " +
                                    std::to_string(kRegexMaxPatternBytes) + ")");
  }
  return translate_regex(pattern);
}

}  // namespace

// One pass from left to right rewrites the escapes and group openings that RE2 spells differently
// and refuses some constructs it lacks, naming them in the error. in_class tells whether the
// position is inside [...], where a second pair of brackets would be wrong and parentheses are
// plain characters. Whatever is not handled here is copied unchanged and judged by RE2 when the
// pattern is compiled.
Result<std::string> translate_regex(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) return regex_error(p, "trailing backslash");
      const char e = p[i + 1];
      switch (e) {
        case 'd':
          out += "\\p{Nd}";
          i += 2;
          continue;
        case 'D':
          out += "\\P{Nd}";
          i += 2;
          continue;
        case 's':
          if (in_class) {
            // Inside a class only the body is added, so [\s,] stays a single class of spaces and
            // the comma.
            out += kSpaceBody;
          } else {
            out += '[';
            out += kSpaceBody;
            out += ']';
          }
          i += 2;
          continue;
        case 'S':
          // Inside a class a negated union cannot be spelled in RE2; the ASCII \S stands in there.
          if (in_class) {
            // The two spellings differ beyond ASCII: \S alone does not match U+00A0, but [\S]
            // does. \W below is split the same way.
            out += "\\S";
          } else {
            out += "[^";
            out += kSpaceBody;
            out += ']';
          }
          i += 2;
          continue;
        case 'w':
          if (in_class) {
            out += kWordBody;
          } else {
            out += '[';
            out += kWordBody;
            out += ']';
          }
          i += 2;
          continue;
        case 'W':
          if (in_class) {
            out += "\\W";
          } else {
            out += "[^";
            out += kWordBody;
            out += ']';
          }
          i += 2;
          continue;
        case 'u': {
          size_t j = i + 2;
          std::string hex;
          if (j < n && p[j] == '{') {
            ++j;
            while (j < n && is_hex(p[j]) && hex.size() < 8) hex += p[j++];
            if (j >= n || p[j] != '}' || hex.empty()) return regex_error(p, "malformed \\u{...} escape");
            ++j;
          } else {
            while (j < n && is_hex(p[j]) && hex.size() < 4) hex += p[j++];
            if (hex.size() != 4) return regex_error(p, "\\u must be followed by four hex digits");
          }
          out += "\\x{";
          out += hex;
          out += '}';
          i = j;
          continue;
        }
        case 'U': {
          size_t j = i + 2;
          std::string hex;
          while (j < n && is_hex(p[j]) && hex.size() < 8) hex += p[j++];
          if (hex.size() != 8) return regex_error(p, "\\U must be followed by eight hex digits");
          out += "\\x{";
          out += hex;
          out += '}';
          i = j;
          continue;
        }
        case 'Z':
          out += "\\z";
          i += 2;
          continue;
        case 'k':
          if (!in_class && i + 2 < n && p[i + 2] == '<') return regex_error(p, "backreferences are not supported");
          break;
        default:
          break;
      }
      if (e >= '1' && e <= '9' && !in_class) return regex_error(p, "backreferences are not supported");
      if (static_cast<unsigned char>(e) >= 0x80) {
        // An escaped non-ASCII character is the character itself; RE2 refuses the escape.
        ++i;
        continue;
      }
      // Taking both characters at once keeps an escaped bracket from opening or closing a class:
      // in [\]a] the first ] does not clear in_class.
      out += '\\';
      out += e;
      i += 2;
      continue;
    }
    if (in_class) {
      // A POSIX class is copied whole, or the ] of its :] would end the outer class too early in
      // [[:alpha:]_]. Without a closing :] the [ is an ordinary member.
      if (c == '[' && i + 1 < n && p[i + 1] == ':') {
        const size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += '[';
      ++i;
      if (i < n && p[i] == '^') {
        out += '^';
        ++i;
      }
      if (i < n && p[i] == ']') {  // a leading ']' is a literal
        // The in_class branch would take this ] for the end of the class, so it is handled and
        // escaped here: []a] becomes [\]a], and [^]a] becomes [^\]a].
        out += "\\]";
        ++i;
      }
      continue;
    }
    // Reached only outside a class, so [(?=] is not taken for an assertion. Openings such as (?:
    // and (?P< match none of the cases and are copied as they are.
    if (c == '(' && i + 2 < n && p[i + 1] == '?') {
      const char f = p[i + 2];
      if (f == '=' || f == '!') return regex_error(p, "look-ahead assertions are not supported");
      if (f == '>') return regex_error(p, "atomic groups are not supported");
      if (f == '<') {
        // Look-behind shares the opening (?< with named groups, so it must be ruled out first. For
        // (?<year>x) the loop then writes (?P< and goes on copying at the name.
        if (i + 3 < n && (p[i + 3] == '=' || p[i + 3] == '!')) {
          return regex_error(p, "look-behind assertions are not supported");
        }
        out += "(?P<";
        i += 3;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// ---- Regex -------------------------------------------------------------------------------------------

struct Regex::Impl {
  explicit Impl(const std::string& translated, const RE2::Options& opt) : re(translated, opt) {}
  RE2 re;
};

Regex::Regex(std::string pattern, std::string translated, std::unique_ptr<Impl> impl)
    : pattern_(std::move(pattern)), translated_(std::move(translated)), impl_(std::move(impl)) {}

Regex::~Regex() = default;

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  GW_ASSIGN_OR_RETURN(std::string translated, checked_translation(pattern));
  auto impl = std::make_unique<Impl>(translated, re2_options(options));
  // RE2's constructor reports a bad pattern through ok() and does not throw. The message quotes
  // the caller's pattern, not the translated one.
  if (!impl->re.ok()) return regex_error(pattern, impl->re.error());
  return std::shared_ptr<const Regex>(new Regex(std::string(pattern), std::move(translated), std::move(impl)));
}

bool Regex::search(std::string_view text) const {
  return impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

bool Regex::full_match(std::string_view text) const {
  return impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

bool Regex::find(std::string_view text, size_t from, size_t& begin, size_t& end) const {
  if (from > text.size()) return false;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  // The whole text goes in with a start offset, not as a substring, so ^ and \b still see what
  // stands before `from`. A start at text.size() is allowed and can give an empty match.
  if (!impl_->re.Match(whole, from, text.size(), RE2::UNANCHORED, &m, 1)) return false;
  begin = static_cast<size_t>(m.data() - text.data());
  end = begin + m.size();
  return true;
}

// pos is where the next search starts, and copied is the end of the input already dealt with.
// Replacing b* in abc by - gives -a--c-: an empty match at 0, b at 1, then empty matches at 2 and
// 3. The replacement is inserted as it stands, without group references.
std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  size_t pos = 0;
  size_t copied = 0;
  size_t b = 0;
  size_t e = 0;
  while (pos <= text.size() && find(text, pos, b, e)) {
    out.append(text.substr(copied, b - copied));
    out.append(replacement);
    copied = e;
    if (e == b) {
      // An empty match: keep the next character and move past it (whole UTF-8 sequence).
      if (e >= text.size()) break;
      size_t next = e + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text.substr(e, next - e));
      copied = next;
      pos = next;
    } else {
      pos = e;
    }
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

// ---- RegexSet ----------------------------------------------------------------------------------------

struct RegexSet::Impl {
  explicit Impl(const RE2::Options& opt) : set(opt, RE2::UNANCHORED) {}
  RE2::Set set;
};

RegexSet::RegexSet(size_t size, std::unique_ptr<Impl> impl) : size_(size), impl_(std::move(impl)) {}
// Defined where Impl is complete, because unique_ptr needs the full type to delete it.
RegexSet::~RegexSet() = default;

Result<std::shared_ptr<const RegexSet>> RegexSet::compile(const std::vector<std::string>& patterns,
                                                          const RegexOptions& options) {
  auto impl = std::make_unique<Impl>(re2_options(options));
  for (const std::string& p : patterns) {
    GW_ASSIGN_OR_RETURN(std::string translated, checked_translation(p));
    std::string err;
    // Add numbers the patterns from 0 in order, and one failure abandons the whole set, so the
    // numbers matches() answers are positions in `patterns`.
    if (impl->set.Add(re2::StringPiece(translated), &err) < 0) return regex_error(p, err);
  }
  // RE2 requires this step after the last Add and before the first Match.
  if (!impl->set.Compile()) return Error("regular expression set too large to compile");
  return std::shared_ptr<const RegexSet>(new RegexSet(patterns.size(), std::move(impl)));
}

std::vector<int> RegexSet::matches(std::string_view text) const {
  std::vector<int> v;
  if (size_ == 0) return v;
  impl_->set.Match(re2::StringPiece(text.data(), text.size()), &v);
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Cache -------------------------------------------------------------------------------------------

namespace {

// Least recently used cache: lru_ holds the entries with the latest used in front, and index_
// finds them through views of the strings in the list nodes. Splicing relinks a node without
// moving it, so views and iterators stay valid until the entry is erased. The mutex is needed for
// lookups too, since get() reorders the list.
class RegexCache {
 public:
  RegexPtr get(std::string_view pattern) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(pattern);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }

  void put(const RegexPtr& re) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(std::string_view(re->pattern()));
    if (it != index_.end()) {
      it->second->second = re;  // a compile that raced with ours: keep the newer one
      lru_.splice(lru_.begin(), lru_, it->second);
      return;
    }
    lru_.emplace_front(re->pattern(), re);
    // The key must view the list node's string, not the one inside the Regex, which may be
    // destroyed when a later put() replaces the entry's pointer.
    index_.emplace(std::string_view(lru_.front().first), lru_.begin());
    while (lru_.size() > kRegexCacheCapacity) {
      // The index key views the entry's string, so it has to go before the entry does.
      index_.erase(std::string_view(lru_.back().first));
      lru_.pop_back();
    }
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return lru_.size();
  }

 private:
  using Entry = std::pair<std::string, RegexPtr>;
  std::mutex mu_;
  std::list<Entry> lru_;
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

RegexCache& cache() {
  static RegexCache* c = new RegexCache();  // never destroyed: usable from any thread until exit
  return *c;
}

}  // namespace

// Compiling happens outside the cache's lock, so a slow pattern does not hold up other lookups,
// but two threads may compile the same one. The key is the pattern alone, so regexes compiled with
// other options must not be put here. Failures are not stored: a bad pattern is tried again on
// each call.
Result<RegexPtr> cached_regex(std::string_view pattern) {
  if (RegexPtr hit = cache().get(pattern)) return hit;
  GW_ASSIGN_OR_RETURN(RegexPtr re, Regex::compile(pattern));
  cache().put(re);
  return re;
}

size_t regex_cache_size() { return cache().size(); }

}  // namespace gw::rx
