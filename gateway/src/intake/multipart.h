// A streaming reader of multipart/form-data bodies: field values are kept in memory (bounded),
// file parts of the wanted fields are written straight to spool files, every other file part is
// read and dropped. Nothing of an upload is held in memory as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/types.h"

namespace gw::intake {

// A file part that could not be written to its spool file (disk full, a file-size limit) fails
// the reading with a text that begins with this; the upload itself may have been fine.
inline constexpr std::string_view kSpoolFailure = "the upload could not be stored: ";

struct SpooledFile {
  std::string field;
  std::string filename;  // the part's file name, base name only
  std::string path;      // the spool file; empty once moved away
  int64_t size = 0;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<SpooledFile> files;  // first part of each wanted field, in body order
  ~MultipartForm();                // removes spool files that were not moved away
  const SpooledFile* file(const std::string& field) const;
  SpooledFile* file(const std::string& field);
};

// The boundary parameter of a multipart Content-Type; nullopt when there is none.
std::optional<std::string> multipart_boundary(const std::string& content_type);

// Reads the whole body. Files of `wanted` fields are spooled under `spool_prefix` + a counter.
// Errors carry the body reader's text (a size bound reads "http: request body too large", kind
// TooLarge), the parser's ("multipart: NextPart: ...", "multipart: message too large") or
// kSpoolFailure's (kind Io: our disk, not the client's form).
Result<std::unique_ptr<MultipartForm>> read_multipart_form(http::BodyReader& body, const std::string& content_type,
                                                           const std::vector<std::string>& wanted,
                                                           const std::string& spool_prefix);

}  // namespace gw::intake
