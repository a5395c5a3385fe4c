// The per-copy last-read record shared by every engine.
#include "engines/engine.h"

namespace gw {

// Only the source is locked, since no other thread can see an object under construction. The mutex
// itself is not copied.
LastReadRecord::LastReadRecord(const LastReadRecord& other) {
  std::lock_guard lock(other.mu_);
  kinds_ = other.kinds_;
  rules_ = other.rules_;
}

LastReadRecord& LastReadRecord::operator=(const LastReadRecord& other) {
  if (this == &other) return *this;
  std::optional<ColumnKinds> kinds;
  std::optional<RuleIndices> rules;
  {
    // Copies out under the source's lock and releases it before taking its own, so two threads
    // assigning a = b and b = a cannot deadlock.
    std::lock_guard lock(other.mu_);
    kinds = other.kinds_;
    rules = other.rules_;
  }
  std::lock_guard lock(mu_);
  kinds_ = std::move(kinds);
  rules_ = std::move(rules);
  return *this;
}

// Replaces both parts under one lock; omitted rules clear the earlier ones.
void LastReadRecord::store(ColumnKinds kinds, std::optional<RuleIndices> rules) {
  std::lock_guard lock(mu_);
  kinds_ = std::move(kinds);
  rules_ = std::move(rules);
}

std::optional<ColumnKinds> LastReadRecord::column_types() const {
  std::lock_guard lock(mu_);
  return kinds_;
}

std::optional<RuleIndices> LastReadRecord::rule_indices() const {
  std::lock_guard lock(mu_);
  return rules_;
}

}  // namespace gw
