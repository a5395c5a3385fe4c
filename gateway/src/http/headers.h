// Header fields in arrival order with case-insensitive names. Our own container rather than
// Beast's fields, whose 16-bit offsets cannot hold a value of 64 KiB (job configurations travel
// in a header of that size).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gw::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  // Appends a field (Set-Cookie and the like may repeat).
  void add(std::string_view name, std::string_view value);
  void add(Field&& field) { fields_.push_back(std::move(field)); }
  // Hands every field over, leaving the container empty.
  std::vector<Field> take() { return std::exchange(fields_, {}); }
  void erase(std::string_view name);
  bool has(std::string_view name) const;
  // The first value of that name, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  // The first value, or "" when absent.
  std::string value(std::string_view name) const { return get(name).value_or(std::string()); }
  std::vector<std::string> values(std::string_view name) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  static bool name_equal(std::string_view a, std::string_view b);

 private:
  std::vector<Field> fields_;
};

}  // namespace gw::http
