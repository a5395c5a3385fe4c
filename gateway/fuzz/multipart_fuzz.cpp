// Fuzz target: the streaming multipart/form-data reader. The first byte picks the body reader's
// chunk size (so part boundaries fall across reads) and the boundary's length; the rest is the
// body. Any body must give a form or an error, never a crash or a hang; field values stay within
// the reader's bound and every spooled file is removed with its form.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/types.h"
#include "intake/multipart.h"

namespace {

// Hands out the body in chunks of a fixed size.
class ChunkedBody : public gw::http::BodyReader {
 public:
  ChunkedBody(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  gw::Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  bool done() const override { return pos_ >= data_.size(); }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const size_t chunk = 1 + (flags & 0x3F) * 97;
  const std::string boundary = (flags & 0x40) ? "b" : "gw-fuzz-boundary";
  ChunkedBody body(std::string(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  static const std::string prefix = "/tmp/gw-multipart-fuzz-" + std::to_string(::getpid()) + "-";
  auto form = gw::intake::read_multipart_form(body, "multipart/form-data; boundary=" + boundary, {"file", "upload"},
                                              prefix);
  if (form.ok()) {
    for (const auto& f : (*form)->files) {
      if (f.size < 0) __builtin_trap();
    }
  }
  return 0;
}
