// Request and response helpers.
#include "http/types.h"

#include <cstring>

#include <boost/beast/http/status.hpp>

#include "base/text/strings.h"

namespace gw::http {

// Provides the body readers, request accessors, answer builders and middleware nesting that
// handlers rely on. A body is pulled in pieces until a read returns 0; read_body loops on that,
// and a LimitedBodyReader can stand in front of another reader, counting what passes through it.
// Cookies and query parameters are parsed from the raw text at each call, nothing is cached. The
// JSON builders share one convention: compact output, a trailing newline and a UTF-8 content type.
Result<size_t> StringBodyReader::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> LimitedBodyReader::read(char* buf, size_t n) {
  // The refusal is sticky: after the first one the inner reader is not touched again, so a caller
  // that retries cannot get further bytes.
  if (tripped_) return make_error(ErrorCode::TooLarge, std::string(kBodyTooLarge));
  // Ask for one byte more than allowed so a body of exactly `limit` bytes is not refused.
  uint64_t room = limit_ - std::min(limit_, read_);
  // With limit 10 and 8 bytes read, room is 2 and up to 3 bytes are requested: getting 2 ends
  // exactly at the limit, getting 3 makes read_ 11 and trips it.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, room + 1));
  auto r = inner_->read(buf, want);
  if (!r.ok()) {
    // The server's own bound is the same limit, met first when the body is read ahead.
    if (r.error().is(ErrorCode::TooLarge)) tripped_ = true;
    return r;
  }
  read_ += *r;
  if (read_ > limit_) {
    tripped_ = true;
    return make_error(ErrorCode::TooLarge, std::string(kBodyTooLarge));
  }
  return r;
}

bool LimitedBodyReader::link_to(const std::string& path, uint64_t max_bytes) {
  if (tripped_) return false;
  // A body over the limit is not linked: reading it then trips the limit as before.
  uint64_t room = limit_ - std::min(limit_, read_);
  return inner_->link_to(path, std::min(max_bytes, room));
}

std::string Request::header(std::string_view name) const { return headers.value(name); }

Result<std::string> Request::read_body(size_t max) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    auto r = body->read(buf, sizeof buf);
    if (!r.ok()) return r.error();
    if (*r == 0) break;
    // Checked before appending, so `out` never grows past `max`; a body of exactly `max` bytes
    // passes.
    if (out.size() + *r > max) return make_error(ErrorCode::TooLarge, std::string(kBodyTooLarge));
    out.append(buf, *r);
  }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& v : headers.values("Cookie")) {
    for (const auto& part : str::split(v, ';')) {
      std::string_view p = str::trim(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      // Names compare case-sensitively, and the first match wins across all Cookie fields.
      if (str::trim(p.substr(0, eq)) == name) {
        std::string_view v = str::trim(p.substr(eq + 1));
        // Strips one pair of quotes; the size test keeps a lone quote from counting as both ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
  }
  return std::nullopt;
}

std::string Request::query_param(std::string_view name) const {
  for (const auto& part : str::split(raw_query, '&')) {
    size_t eq = part.find('=');
    std::string k = percent_decode(std::string_view(part).substr(0, eq), true);
    // The query is split before decoding, so an encoded %26 or %3D stays inside its value. The
    // first match wins, and a name without '=' yields "".
    if (k == name) return eq == std::string::npos ? "" : percent_decode(std::string_view(part).substr(eq + 1), true);
  }
  return {};
}

Response Response::json(unsigned status, const nlohmann::json& j) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json; charset=UTF-8");
  // The replace handler substitutes invalid UTF-8; the default strict one would make dump throw on
  // such text.
  r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return r;
}

Response Response::ordered_json(unsigned status, const nlohmann::ordered_json& j) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json; charset=UTF-8");
  r.body = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return r;
}

Response Response::message(unsigned status, std::string_view text) {
  // `error` too: clients read every refusal's text from `error`, whoever answered it.
  Response r = json(status, nlohmann::json{{"error", std::string(text)}, {"message", std::string(text)}});
  r.error_text = std::string(text);
  return r;
}

Response Response::error(unsigned status, std::string_view text) {
  return json(status, nlohmann::json{{"error", std::string(text)}});
}

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", content_type);
  r.body = std::move(body);
  return r;
}

Handler chain(const std::vector<Middleware>& mws, Handler final) {
  Handler h = std::move(final);
  // Wrapping runs from last to first: for {A, B} h becomes B(final), then A(B(final)), so A sees
  // the request first and the answer last.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) {
    h = [mw = *it, next = std::move(h)](Request& req) { return mw(req, next); };
  }
  return [h = std::move(h)](Request& req) {
    Response res = h(req);
    if (req.on_answer) req.on_answer(res);
    return res;
  };
}

std::string status_text(unsigned status) {
  auto s = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(s.data(), s.size());
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist: "%41" gives 4 * 16 + 1 = 65, 'A', while a truncated "%4" or a
    // non-hex "%zz" is copied through unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = str::hex_digit_value(s[i + 1]), b = str::hex_digit_value(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

}  // namespace gw::http
