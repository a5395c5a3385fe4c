// The write context's options.
#include "formats/writers/writer.h"

namespace gw {

const WriteOptions& WriteContext::write_options() const {
  static const WriteOptions kDefaults;
  return options != nullptr ? *options : kDefaults;
}

}  // namespace gw
