// The gateway's HTTP vocabulary, independent of sockets: a request (header fields, a lazily read
// body, request-scoped values), a response (status, fields, a text body or a file to stream),
// handlers as pure functions from request to response, and middleware that wraps them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "http/headers.h"
#include "base/result.h"

namespace gw::http {

namespace bhttp = boost::beast::http;

// The request body. The server has read it ahead of the handler (see http/server.h), so reads do
// not wait for the client; 0 means the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // True when the client waits for "100 Continue" and has not been sent it yet: nothing of the
  // body has been sent, so there is nothing to drain.
  virtual bool awaiting_continue() const { return false; }
  // True when nothing of the body is left for the handler to read or drain (the server drains
  // what it did not read ahead itself, after the answer).
  virtual bool done() const = 0;
  // Gives the whole body the name `path` without copying it, when the reader holds all of it in
  // one file, none of it has been read, and it is at most `max_bytes` long; the body then reads
  // as consumed. False when it cannot, with nothing changed: read and copy it instead.
  virtual bool link_to(const std::string& /*path*/, uint64_t /*max_bytes*/) { return false; }
};

// A body held in memory (tests and small internal uses).
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;
  bool done() const override { return pos_ >= data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// Fails with kBodyTooLarge once more than `limit` bytes have been read; remembers that it did.
class LimitedBodyReader : public BodyReader {
 public:
  LimitedBodyReader(std::shared_ptr<BodyReader> inner, uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}
  Result<size_t> read(char* buf, size_t n) override;
  bool awaiting_continue() const override { return inner_->awaiting_continue(); }
  bool done() const override { return inner_->done(); }
  bool link_to(const std::string& path, uint64_t max_bytes) override;
  bool tripped() const { return tripped_; }

 private:
  std::shared_ptr<BodyReader> inner_;
  uint64_t limit_;
  uint64_t read_ = 0;
  bool tripped_ = false;
};

// Values a request carries between middleware and handlers.
struct RequestContext {
  std::optional<int64_t> user_id;
  std::optional<std::string> api_token;
  std::optional<int64_t> max_file_size_mb;
  std::optional<std::string> api_key;
  std::optional<std::string> csrf;
  // The database ping of this request's health report, made by the inline probe (see InlineProbe).
  std::optional<Status> db_ping;
};

struct Response;

struct Request {
  bhttp::verb method = bhttp::verb::get;
  std::string method_text = "GET";
  std::string target = "/";  // as sent: path and query
  std::string path = "/";    // percent-decoded path
  std::string raw_query;
  Headers headers;
  std::optional<uint64_t> content_length;
  std::string remote_addr;  // "ip:port" of the connection
  bool tls = false;
  std::shared_ptr<BodyReader> body = std::make_shared<StringBodyReader>("");

  RequestContext ctx;
  std::string client_ip;  // set by the server from the address extractor
  // Response fields fixed before the handler runs (request id, security headers, cookies): every
  // answer, refusals of later middleware and recovered panics included, carries them unless the
  // answer sets the same field itself.
  Headers response_headers;
  // Called with the answer as it leaves the whole chain, after every middleware had its say (the
  // request log uses it to record the status really sent).
  std::function<void(const Response&)> on_answer;
  // While the handler runs: true once the client has closed its connection (unset when the server
  // cannot tell, for instance while the body is still being read).
  std::function<bool()> client_gone;

  std::string header(std::string_view name) const;
  // Reads the whole body, failing when it is longer than `max` bytes.
  Result<std::string> read_body(size_t max);
  // The value of a cookie, if the request carries it.
  std::optional<std::string> cookie(std::string_view name) const;
  // A query parameter, percent-decoded ("" when absent).
  std::string query_param(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  std::string file_path;  // when not empty, the body is this file's content, streamed
  bool close = false;     // close the connection after this answer
  // The text of an error the handler returned, answered by the framework (set by message()); empty
  // for ordinary answers, refusals with an `error` body included.
  std::string error_text;
  // Called once when the answer has been written (true) or could not be (false); a handler that
  // streams a file uses it to dispose of the file afterwards.
  std::function<void(bool sent)> on_sent;

  static Response json(unsigned status, const nlohmann::json& j);
  static Response ordered_json(unsigned status, const nlohmann::ordered_json& j);
  // {"message": text}: refusals of the framework and its middleware.
  static Response message(unsigned status, std::string_view text);
  // {"error": text}: refusals of handlers.
  static Response error(unsigned status, std::string_view text);
  static Response text(unsigned status, std::string body, std::string_view content_type);
};

using Handler = std::function<Response(Request&)>;
// Asked on an I/O thread, for a request without a body, before the handler: true means the whole
// chain can answer this request at once there, with nothing on its way that can wait (a lock held
// elsewhere, the network). It may do the one step that could have waited itself, when that needs
// no wait now, and leave the outcome in the request (the health report's database ping). False:
// the request goes to the handler pool like any other.
using InlineProbe = std::function<bool(Request&)>;
using Middleware = std::function<Response(Request&, const Handler& next)>;

// Wraps `final` in the middleware, the first element outermost; the request's on_answer, when set,
// is called with the answer the outermost middleware returned.
Handler chain(const std::vector<Middleware>& mws, Handler final);

// Standard reason text of a status code ("Not Found").
std::string status_text(unsigned status);

// Percent-decodes a path or query component; '+' becomes a blank when `plus_is_space`.
std::string percent_decode(std::string_view s, bool plus_is_space);

}  // namespace gw::http
