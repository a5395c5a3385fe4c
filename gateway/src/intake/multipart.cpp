// multipart/form-data parsing over a body reader, chunk by chunk.
#include "intake/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/text/strings.h"
#include "jobopts/text_util.h"

namespace gw::intake {

namespace {

// Splits a multipart body into its parts while reading it in chunks. read_multipart_form takes the
// boundary from the Content-Type and runs a Parser, which repeats delimiter line, headers and
// content until the closing delimiter. The steps share buf_, whose front is the current position:
// fill appends to it and each step erases what it has consumed. Field values go into the form's
// map and wanted files to spool files, which the form owns and deletes when destroyed. The first
// delimiter line must be read before any content, because it settles the line ending that later
// delimiters are searched with.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxValueBytes = 16u << 20;  // all field values together

// Parameters of a header value such as `form-data; name="file"; filename="a.csv"`.
std::map<std::string, std::string> header_params(const std::string& v) {
  std::map<std::string, std::string> out;
  // Parameters start after the first semicolon, so the leading value, such as `form-data`, is
  // skipped.
  size_t i = v.find(';');
  while (i != std::string::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = str::lower(str::trimmed(v.substr(i, eq - i)));
    size_t j = eq + 1;
    std::string val;
    if (j < v.size() && v[j] == '"') {
      for (++j; j < v.size() && v[j] != '"'; ++j) {
        // A backslash makes the next character literal, so a quoted `a\"b` gives a"b instead of
        // ending at the inner quote.
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        val += v[j];
      }
      if (j < v.size()) ++j;
    } else {
      while (j < v.size() && v[j] != ';') val += v[j++];
      val = str::trimmed(val);
    }
    out[key] = val;
    // The search resumes after the closing quote, so a semicolon inside quotes, as in
    // filename="a;b.csv", does not split the value.
    i = v.find(';', j);
  }
  // RFC 2231 / 5987: filename*=UTF-8''percent-encoded
  if (auto it = out.find("filename*"); it != out.end()) {
    // A well-formed extended name replaces the plain one: UTF-8''%41.csv gives A.csv. With another
    // charset, or a % not followed by two hex digits, the plain `filename` stays as it was.
    const std::string& ext = it->second;
    size_t q = ext.find("''");
    if (q != std::string::npos && str::lower(ext.substr(0, q)) == "utf-8") {
      std::string dec;
      bool ok = true;
      for (size_t k = q + 2; k < ext.size(); ++k) {
        if (ext[k] == '%' && k + 2 < ext.size() && std::isxdigit(static_cast<unsigned char>(ext[k + 1])) &&
            std::isxdigit(static_cast<unsigned char>(ext[k + 2]))) {
          dec += static_cast<char>(std::stoi(ext.substr(k + 1, 2), nullptr, 16));
          k += 2;
        } else if (ext[k] == '%') {
          ok = false;
          break;
        } else {
          dec += ext[k];
        }
      }
      if (ok) out["filename"] = dec;
    }
  }
  return out;
}

// Only '/' separates: "a/b/" gives "b", "/" stays "/", and an empty name stays empty.
std::string base_name(const std::string& name) {
  if (name.empty()) return name;
  std::string n = name;
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  size_t s = n.rfind('/');
  if (s != std::string::npos) n = n.substr(s + 1);
  return n.empty() ? "/" : n;
}

// Serves one body and is used once. It keeps references to the body, the wanted names and the
// form, so these must outlive it.
class Parser {
 public:
  Parser(http::BodyReader& body, std::string boundary, const std::vector<std::string>& wanted,
         const std::string& prefix, MultipartForm& form)
      : body_(body), dash_("--" + boundary), wanted_(wanted), prefix_(prefix), form_(form) {}

  // find_first_boundary and read_part both leave buf_ just behind a delimiter, so each turn of the
  // loop starts from the same position.
  Status run() {
    GW_RETURN_IF_ERROR(find_first_boundary());
    while (true) {
      // After a delimiter: "--" ends the body, else the rest of the line is padding.
      GW_RETURN_IF_ERROR(need(2));
      if (buf_.compare(0, 2, "--") == 0) return drain_rest();
      GW_RETURN_IF_ERROR(skip_line());
      std::string headers;
      GW_RETURN_IF_ERROR(read_headers(headers));
      GW_RETURN_IF_ERROR(read_part(headers));
    }
  }

 private:
  // Makes at least n bytes available; fails at the end of the body.
  Status need(size_t n) {
    while (buf_.size() < n) {
      bool more = false;
      GW_RETURN_IF_ERROR(fill(&more));
      if (!more) return make_error("multipart: NextPart: EOF");
    }
    return {};
  }

  Status fill(bool* more) {
    // Once the end has been seen the body is not read again; later calls just report that nothing
    // more comes.
    if (eof_) {
      *more = false;
      return {};
    }
    char tmp[kChunk];
    auto r = body_.read(tmp, sizeof tmp);
    if (!r.ok()) return r.error();
    if (*r == 0) {
      eof_ = true;
      *more = false;
      return {};
    }
    buf_.append(tmp, *r);
    *more = true;
    return {};
  }

  Status find_first_boundary() {
    while (true) {
      for (size_t p = buf_.find(dash_); p != std::string::npos; p = buf_.find(dash_, p + 1)) {
        if (p == 0 || buf_[p - 1] == '\n') {
          buf_.erase(0, p + dash_.size());
          return {};
        }
      }
      // Keeps enough of the tail to recognise a boundary split between two reads, plus the byte
      // before it, which must be a line feed. For "--X", the text "ab\n--" is cut to "\n--", and
      // the next chunk may bring the "X".
      if (buf_.size() > dash_.size()) buf_.erase(0, buf_.size() - dash_.size());
      bool more = false;
      GW_RETURN_IF_ERROR(fill(&more));
      if (!more) return make_error("multipart: NextPart: EOF");
    }
  }

  Status skip_line() {
    while (true) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        bool crlf = nl > 0 && buf_[nl - 1] == '\r';
        // Only the first delimiter line decides: with boundary X, delim_ becomes "\r\n--X" or
        // "\n--X" for the rest of the body. The line ending belongs to the delimiter, so it is not
        // copied into a part's content.
        if (!seen_line_end_) {
          delim_ = (crlf ? "\r\n" : "\n") + dash_;
          seen_line_end_ = true;
        }
        buf_.erase(0, nl + 1);
        return {};
      }
      if (buf_.size() > 1024) return make_error("multipart: NextPart: boundary line too long");
      bool more = false;
      GW_RETURN_IF_ERROR(fill(&more));
      if (!more) return make_error("multipart: NextPart: EOF");
    }
  }

  Status read_headers(std::string& out) {
    while (true) {
      size_t p = buf_.find("\r\n\r\n");
      size_t skip = 4;
      size_t q = buf_.find("\n\n");
      // The earlier blank line wins, so a blank line inside the content cannot be taken for the
      // end of the headers when the two use different line endings.
      if (q != std::string::npos && (p == std::string::npos || q < p)) {
        p = q;
        skip = 2;
      }
      // A part without headers starts with the blank line itself. Without this case the search
      // above would run on into the content.
      if (buf_.compare(0, 2, "\r\n") == 0) {
        p = 0;
        skip = 2;
      } else if (!buf_.empty() && buf_[0] == '\n') {
        p = 0;
        skip = 1;
      }
      if (p != std::string::npos) {
        out = buf_.substr(0, p);
        buf_.erase(0, p + skip);
        return {};
      }
      // Checked only after the search failed, so this stops the buffering of headers that do not
      // end.
      if (buf_.size() > kMaxHeaderBytes) return make_error("multipart: NextPart: message too large");
      bool more = false;
      GW_RETURN_IF_ERROR(fill(&more));
      if (!more) return make_error("multipart: NextPart: unexpected EOF");
    }
  }

  Status read_part(const std::string& headers) {
    std::string disposition;
    for (const auto& line : split_lines(headers)) {
      size_t c = line.find(':');
      if (c == std::string::npos) continue;
      if (str::lower(str::trimmed(line.substr(0, c))) == "content-disposition") disposition = str::trimmed(line.substr(c + 1));
    }
    auto params = header_params(disposition);
    std::string name = params.count("name") ? params["name"] : "";
    // An empty filename does not make a file part; a named part of that kind is stored as an
    // ordinary value.
    bool is_file = params.count("filename") && !params["filename"].empty();
    enum class Sink { kDrop, kValue, kFile } sink = Sink::kDrop;
    SpooledFile* spool = nullptr;
    int fd = -1;
    std::string value;
    if (!is_file) {
      sink = name.empty() ? Sink::kDrop : Sink::kValue;
    } else if (std::find(wanted_.begin(), wanted_.end(), name) != wanted_.end() && !form_.file(name)) {
      SpooledFile f;
      f.field = name;
      f.filename = base_name(params["filename"]);
      // The path is built from the prefix and a counter (prefix0, prefix1), never from the
      // client's file name.
      f.path = prefix_ + std::to_string(form_.files.size());
      fd = ::open(f.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) return make_error(ErrorCode::Io, std::string(kSpoolFailure) + std::strerror(errno));
      // Added before any content is copied, so the form's destructor also removes a file whose
      // copying fails halfway.
      form_.files.push_back(std::move(f));
      spool = &form_.files.back();
      sink = Sink::kFile;
    }
    auto emit = [&](const char* p, size_t n) -> Status {
      if (n == 0) return {};
      if (sink == Sink::kValue) {
        // The count runs over all parts of the body, so many small fields meet the same bound as
        // one large one.
        value_bytes_ += n;
        if (value_bytes_ > kMaxValueBytes) return make_error("multipart: message too large");
        value.append(p, n);
      } else if (sink == Sink::kFile) {
        while (n > 0) {
          // write may take fewer bytes than asked; the loop goes on with the rest, and size counts
          // only what was written.
          ssize_t w = ::write(fd, p, n);
          if (w < 0) {
            if (errno == EINTR) continue;
            return make_error(ErrorCode::Io, std::string(kSpoolFailure) + std::strerror(errno));
          }
          p += w;
          n -= static_cast<size_t>(w);
          spool->size += w;
        }
      }
      return {};
    };
    // The status is held rather than returned at once, so the descriptor is closed on failure too.
    // A close error is reported only when copying succeeded, which keeps the first cause.
    Status st = copy_until_delimiter(emit);
    if (fd >= 0 && ::close(fd) != 0 && st.ok())
      st = make_error(ErrorCode::Io, std::string(kSpoolFailure) + std::strerror(errno));
    GW_RETURN_IF_ERROR(st);
    if (sink == Sink::kValue) form_.values[name].push_back(std::move(value));
    return {};
  }

  template <class Emit>
  Status copy_until_delimiter(Emit& emit) {
    while (true) {
      size_t p = buf_.find(delim_);
      if (p != std::string::npos) {
        GW_RETURN_IF_ERROR(emit(buf_.data(), p));
        buf_.erase(0, p + delim_.size());
        return {};
      }
      if (buf_.size() >= delim_.size()) {
        // The last delim_.size() - 1 bytes may be the start of a delimiter and must wait for the
        // next read. With "\r\n--X" (5 bytes), a buffer of "abcdef\r\n-" (9 bytes) emits "abcde"
        // and keeps "f\r\n-".
        size_t keep = delim_.size() - 1;
        size_t n = buf_.size() - keep;
        GW_RETURN_IF_ERROR(emit(buf_.data(), n));
        buf_.erase(0, n);
      }
      bool more = false;
      GW_RETURN_IF_ERROR(fill(&more));
      if (!more) return make_error("multipart: NextPart: unexpected EOF");
    }
  }

  // The epilogue after the closing delimiter is read and dropped, so the answer can be sent on a
  // connection that has no unread request bytes.
  Status drain_rest() {
    buf_.clear();
    while (true) {
      bool more = false;
      GW_RETURN_IF_ERROR(fill(&more));
      buf_.clear();
      if (!more) return {};
    }
  }

  static std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
      size_t nl = s.find('\n', start);
      std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  http::BodyReader& body_;
  std::string dash_;
  // Empty until skip_line has read the first delimiter line; an empty value would match at once
  // and make every part look empty.
  std::string delim_;
  bool seen_line_end_ = false;
  const std::vector<std::string>& wanted_;
  std::string prefix_;
  MultipartForm& form_;
  std::string buf_;
  bool eof_ = false;
  size_t value_bytes_ = 0;
};

}  // namespace

// Also runs when parsing fails, since read_multipart_form then drops the form, so partly written
// spool files go as well.
MultipartForm::~MultipartForm() {
  for (const auto& f : files) {
    if (!f.path.empty()) ::unlink(f.path.c_str());
  }
}

const SpooledFile* MultipartForm::file(const std::string& field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

SpooledFile* MultipartForm::file(const std::string& field) {
  for (auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::optional<std::string> multipart_boundary(const std::string& content_type) {
  auto params = header_params(content_type);
  auto it = params.find("boundary");
  // Parameter names were lower-cased by header_params but values were not, so "Boundary=AbC" is
  // found and compared as "AbC".
  if (it == params.end() || it->second.empty() || it->second.size() > 70) return std::nullopt;
  return it->second;
}

Result<std::unique_ptr<MultipartForm>> read_multipart_form(http::BodyReader& body, const std::string& content_type,
                                                           const std::vector<std::string>& wanted,
                                                           const std::string& spool_prefix) {
  auto boundary = multipart_boundary(content_type);
  if (!boundary) return make_error("no multipart boundary param in Content-Type");
  auto form = std::make_unique<MultipartForm>();
  // Reserve so that pointers into `files` stay valid while parts are added.
  form->files.reserve(wanted.size());
  Parser p(body, *boundary, wanted, spool_prefix, *form);
  GW_RETURN_IF_ERROR(p.run());
  return form;
}

}  // namespace gw::intake
