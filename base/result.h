// Result<T>: a value or an Error. Errors are values in this code base: functions that can fail return
// Result<T> (or Status for no value), callers check and return early. Exceptions never cross a module
// boundary, a thread boundary or the C interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace gw {

// What kind of failure an error is, for the code that decides what follows (retry, answer 413, count a
// parse error, say "not found"). The message stays the text for people; nothing decides by matching it.
enum class ErrorCode : uint8_t {
  Unknown = 0,  // not classified
  Invalid,      // an argument or input a rule refuses
  NotFound,     // what was named does not exist
  Io,           // reading or writing our own files or sockets failed
  Timeout,      // a time limit ran out
  Unavailable,  // a server or connection is down or refuses us
  TooLarge,     // a size limit was exceeded
  Parse,        // data is not in the form it claims
  Denied,       // outside what is allowed (a path leaving its root, a forbidden operation)
};

// An error message with its kind; `wrap` builds the chain "outer: inner" and keeps the kind.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  bool is(ErrorCode code) const { return code_ == code; }
  Error wrap(std::string_view context) const {
    std::string m(context);
    m += ": ";
    m += message_;
    return Error(code_, std::move(m));
  }

 private:
  ErrorCode code_ = ErrorCode::Unknown;
  std::string message_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Status: success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}    // NOLINT
  static Status success() { return Status(); }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

inline Error make_error(std::string message) { return Error(std::move(message)); }
inline Error make_error(ErrorCode code, std::string message) { return Error(code, std::move(message)); }

// The system's text for an errno value with its number: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace gw

#define GW_CONCAT_INNER(a, b) a##b
#define GW_CONCAT(a, b) GW_CONCAT_INNER(a, b)

// Return the error of a Status or Result expression from the enclosing function.
#define GW_RETURN_IF_ERROR(expr)                         \
  do {                                                   \
    auto&& _gw_st = (expr);                              \
    if (!_gw_st.ok()) return _gw_st.error();             \
  } while (0)

// Assign the value of a Result expression to `lhs`, or return its error.
#define GW_ASSIGN_OR_RETURN(lhs, expr) GW_ASSIGN_OR_RETURN_IMPL(GW_CONCAT(_gw_r_, __LINE__), lhs, expr)
#define GW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()
