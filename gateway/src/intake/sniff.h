// Content-type sniffing by the WHATWG MIME Sniffing algorithm over the first bytes of a file (at
// most 512 are considered): "application/zip", "text/plain; charset=utf-8",
// "application/octet-stream" and so on. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace gw::intake {

std::string sniff_content_type(std::string_view data);

}  // namespace gw::intake
