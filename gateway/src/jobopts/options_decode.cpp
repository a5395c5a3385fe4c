// The encodings of the job-options text: "base64+zlib:" (bounded inflate), "base64:", plain.
#include <zlib.h>

#include "jobopts/base64.h"
#include "jobopts/client_json.h"
#include "jobopts/job_validate.h"
#include "jobopts/text_util.h"

namespace gw::jobopts {

namespace {

constexpr size_t kMaxInflatedConfig = 2097152;

// Inflates into a buffer one byte larger than the limit: a text of exactly 2097152 bytes still
// leaves room to reach the end of the stream, while a full buffer proves the text is too long.
// Output memory stays bounded however far the input would expand.
Result<std::string> inflate_config(const std::string& z) {
  if (z.size() < 2) return make_error("zlib init failed: unexpected EOF");
  unsigned cmf = static_cast<unsigned char>(z[0]), flg = static_cast<unsigned char>(z[1]);
  // The low four bits must be 8 (deflate), the high four a window code of at most 7, and both
  // bytes read as one big-endian number must divide by 31: 0x78 0x9C is 30876 = 31 * 996.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) {
    return make_error("zlib init failed: zlib: invalid header");
  }
  if (flg & 0x20) return make_error("zlib init failed: zlib: invalid dictionary");
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return make_error("zlib init failed: out of memory");
  std::string out;
  out.resize(kMaxInflatedConfig + 1);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = Z_OK;
  while (rc == Z_OK && s.avail_out > 0) {
    rc = inflate(&s, Z_NO_FLUSH);
    // Input that was cut short stops here with rc still not Z_STREAM_END, so it ends as the
    // unexpected EOF error below.
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  size_t produced = out.size() - s.avail_out;
  std::string msg = s.msg ? s.msg : "";
  inflateEnd(&s);
  // Tested before rc, because a full buffer can leave rc at Z_OK, which would otherwise be
  // reported as a cut-off stream.
  if (produced > kMaxInflatedConfig) {
    return make_error("decompressed config exceeds " + std::to_string(kMaxInflatedConfig) +
                      " bytes (zip-bomb protection)");
  }
  if (rc == Z_DATA_ERROR) return make_error("zlib decompress failed: zlib: " + (msg.empty() ? "invalid data" : msg));
  if (rc != Z_STREAM_END) return make_error("zlib decompress failed: unexpected EOF");
  out.resize(produced);
  return out;
}

}  // namespace

// The prefixes are matched exactly, case included; substr clamps, so a text shorter than a prefix
// is simply plain.
Result<std::string> decompress_job_options(std::string_view text) {
  constexpr std::string_view kZ = "base64+zlib:", kB = "base64:";
  if (text.substr(0, kZ.size()) == kZ) {
    std::string why;
    auto bytes = base64_decode(text.substr(kZ.size()), &why);
    if (!bytes) return make_error("base64 decode failed: " + why);
    return inflate_config(*bytes);
  }
  if (text.substr(0, kB.size()) == kB) {
    std::string why;
    auto bytes = base64_decode(text.substr(kB.size()), &why);
    if (!bytes) return make_error("base64 decode failed: " + why);
    return *bytes;
  }
  return std::string(text);
}

bool blank_job_options(std::string_view text) {
  auto decoded = decompress_job_options(text);
  if (!decoded.ok()) return false;
  auto blank = [](const std::string& t) {
    auto j = parse_client_json(t);
    return j.ok() && (j->is_null() || (j->is_object() && j->empty()));
  };
  // The text is tried as it stands first, then URL-decoded: "%7B%7D" is not JSON itself but
  // unescapes to {} and so counts as blank.
  if (blank(*decoded)) return true;
  auto unescaped = query_unescape(*decoded);
  return unescaped && *unescaped != *decoded && blank(*unescaped);
}

}  // namespace gw::jobopts
