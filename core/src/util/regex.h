// Regular expressions for patterns that come from jobs and configuration files: linear-time matching
// (RE2) with a memory cap, behind a translator for the dialect the jobs are written in (\d, \s and \w
// are Unicode classes, \uXXXX escapes, (?<name>...) groups). Compiled expressions are immutable and
// shared; a process-wide cache keyed by pattern text is bounded. All functions are thread-safe.
// Names live in gw::rx (Regex, RegexPtr, cached_regex, ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace gw::rx {

// Limits applied to every compiled expression.
inline constexpr size_t kRegexMaxPatternBytes = 16 * 1024;
inline constexpr int64_t kRegexDefaultMaxMem = 8 << 20;  // bytes for the compiled program and DFA caches

struct RegexOptions {
  bool case_insensitive = false;
  int64_t max_mem = kRegexDefaultMaxMem;
};

// Rewrites a pattern of the job dialect into RE2 syntax. Fails with a clear message for constructs that
// a linear-time engine cannot run (backreferences, look-around) and for malformed \u escapes.
Result<std::string> translate_regex(std::string_view pattern);

class Regex {
 public:
  // Translates and compiles; the error names the pattern's problem ("invalid regular expression '...':
  // ..."). Patterns longer than kRegexMaxPatternBytes are refused.
  static Result<std::shared_ptr<const Regex>> compile(std::string_view pattern, const RegexOptions& options = {});

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the expression matches somewhere in text (unanchored search).
  bool search(std::string_view text) const;
  // True when the expression matches the whole text.
  bool full_match(std::string_view text) const;
  // Every non-overlapping match replaced by `replacement`, taken literally (no group references).
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // Byte ranges [begin, end) of the first match at or after `from`; false when there is none.
  bool find(std::string_view text, size_t from, size_t& begin, size_t& end) const;

  const std::string& pattern() const { return pattern_; }     // as given
  const std::string& translated() const { return translated_; }  // as compiled

 private:
  struct Impl;
  Regex(std::string pattern, std::string translated, std::unique_ptr<Impl> impl);
  std::string pattern_;
  std::string translated_;
  std::unique_ptr<Impl> impl_;
};
using RegexPtr = std::shared_ptr<const Regex>;

// Several expressions matched in one pass: which of them match a text (unanchored).
class RegexSet {
 public:
  static Result<std::shared_ptr<const RegexSet>> compile(const std::vector<std::string>& patterns,
                                                         const RegexOptions& options = {});
  ~RegexSet();
  RegexSet(const RegexSet&) = delete;
  RegexSet& operator=(const RegexSet&) = delete;

  // Indices of the patterns that match, ascending. Empty when none match.
  std::vector<int> matches(std::string_view text) const;
  size_t size() const { return size_; }

 private:
  struct Impl;
  RegexSet(size_t size, std::unique_ptr<Impl> impl);
  size_t size_;
  std::unique_ptr<Impl> impl_;
};
using RegexSetPtr = std::shared_ptr<const RegexSet>;

// The shared compiled expression for a pattern text (default options). Successful compiles are kept in
// a process-wide least-recently-used cache of kRegexCacheCapacity entries; failures are not cached.
inline constexpr size_t kRegexCacheCapacity = 512;
Result<RegexPtr> cached_regex(std::string_view pattern);
// Entries currently held (for tests).
size_t regex_cache_size();

}  // namespace gw::rx
