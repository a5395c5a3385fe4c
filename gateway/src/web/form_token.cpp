/*
 * Reads one form field out of a request body without using the body up. The start of the body is
 * gathered chunk by chunk and rescanned from its beginning after each chunk until the scan reaches
 * a verdict. The gathered bytes then go into a reader that replays them before the remaining body,
 * and that reader takes the place of the request's own.
 */
#include "web/form_token.h"

#include "intake/multipart.h"

namespace gw::web {

namespace {

// Tested before each read, so the buffered start can pass this bound by less than one chunk.
constexpr size_t kPeekBound = size_t{1} << 20;

// Hands out the bytes already read, then the rest of the original body.
class PrefixedBodyReader : public http::BodyReader {
 public:
  PrefixedBodyReader(std::string prefix, std::shared_ptr<http::BodyReader> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // One call serves either buffered bytes or the rest, not both, so a read may return fewer than
    // n bytes while more follow.
    if (pos_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - pos_);
      std::copy_n(prefix_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    return rest_->read(buf, n);
  }
  bool awaiting_continue() const override { return pos_ >= prefix_.size() && rest_->awaiting_continue(); }
  bool done() const override { return pos_ >= prefix_.size() && rest_->done(); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<http::BodyReader> rest_;
};

enum class Scan { kFound, kAbsent, kMore };

// Looks for the field in the parts seen so far. kAbsent once a file part or the closing delimiter
// shows up before it (browsers send fields in form order; the token field comes first).
Scan scan_parts(const std::string& data, const std::string& boundary, const std::string& name, std::string* value) {
  const std::string delim = "--" + boundary;
  size_t pos = data.find(delim);
  while (pos != std::string::npos) {
    size_t after = pos + delim.size();
    // The two bytes after a delimiter tell the closing one ("--") from one that opens a part, so
    // wait until both are there.
    if (data.size() < after + 2) return Scan::kMore;
    if (data.compare(after, 2, "--") == 0) return Scan::kAbsent;
    size_t head_end = data.find("\r\n\r\n", after);
    if (head_end == std::string::npos) return Scan::kMore;
    std::string head = data.substr(after, head_end - after);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool is_file = lower.find("filename=") != std::string::npos;
    // The head is lower-cased but `name` is not, so callers must pass a lower-case field name.
    bool is_field = lower.find("name=\"" + name + "\"") != std::string::npos;
    size_t next = data.find("\r\n" + delim, head_end + 4);
    if (is_field && !is_file) {
      // Without the next delimiter the value may still be cut off in the middle.
      if (next == std::string::npos) return Scan::kMore;
      *value = data.substr(head_end + 4, next - head_end - 4);
      return Scan::kFound;
    }
    if (is_file) return Scan::kAbsent;
    if (next == std::string::npos) return Scan::kMore;
    // Steps over the line break, so pos is on the delimiter again, as the loop expects.
    pos = next + 2;
  }
  return Scan::kMore;
}

}  // namespace

std::string multipart_field_before_files(http::Request& req, const std::string& name) {
  std::string ct = req.header("Content-Type");
  for (char& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ct.rfind("multipart/form-data", 0) != 0) return {};
  // Taken from the header as sent, not from the lower-cased copy: boundaries are case-sensitive.
  auto boundary = intake::multipart_boundary(req.header("Content-Type"));
  if (!boundary || boundary->empty()) return {};
  std::string data;
  std::string value;
  Scan state = Scan::kMore;
  char buf[16384];
  while (state == Scan::kMore && data.size() < kPeekBound) {
    auto n = req.body->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    data.append(buf, *n);
    state = scan_parts(data, *boundary, name, &value);
  }
  // Done for each outcome once reading has begun, also after a read error or a missing field;
  // otherwise the handler would lose the bytes consumed above. `value` is a copy, so moving `data`
  // away does not affect it.
  req.body = std::make_shared<PrefixedBodyReader>(std::move(data), req.body);
  return state == Scan::kFound ? value : std::string();
}

}  // namespace gw::web
