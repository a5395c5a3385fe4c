// Route matching: exact paths first, then the longest matching "/*" prefix.
#include "http/router.h"

#include <algorithm>

#include "base/text/strings.h"

namespace gw::http {

void Router::add(bhttp::verb method, const std::string& pattern, Handler h) {
  auto s = bhttp::to_string(method);
  order_.push_back({std::string(s.data(), s.size()), pattern});
  if (str::ends_with(pattern, "/*")) {
    std::string prefix = pattern.substr(0, pattern.size() - 1);  // keep the slash
    auto it = std::find_if(prefixes_.begin(), prefixes_.end(), [&](const auto& p) { return p.first == prefix; });
    if (it == prefixes_.end()) {
      prefixes_.push_back({prefix, Entry{}});
      it = prefixes_.end() - 1;
    }
    it->second.by_method[method] = std::move(h);
    std::sort(prefixes_.begin(), prefixes_.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return;
  }
  exact_[pattern].by_method[method] = std::move(h);
}

const Router::Entry* Router::match(const std::string& path, std::string* pattern) const {
  if (auto it = exact_.find(path); it != exact_.end()) {
    *pattern = path;
    return &it->second;
  }
  for (const auto& [prefix, entry] : prefixes_) {
    if (str::starts_with(path, prefix)) {
      *pattern = prefix + "*";
      return &entry;
    }
  }
  return nullptr;
}

std::string Router::route_pattern(const std::string& path) const {
  std::string pattern;
  return match(path, &pattern) ? pattern : std::string();
}

Response Router::dispatch(Request& req) const {
  std::string pattern;
  const Entry* e = match(req.path, &pattern);
  if (!e) return Response::message(404, status_text(404));
  auto h = e->by_method.find(req.method);
  // HEAD is answered wherever GET is, by the GET handler: the server writes its head without the
  // body, so probes and `curl -I` see the same status, length and fields.
  if (h == e->by_method.end() && req.method == bhttp::verb::head) h = e->by_method.find(bhttp::verb::get);
  if (h == e->by_method.end()) {
    Response r = Response::message(405, status_text(405));
    std::string allow;
    for (const auto& [m, _] : e->by_method) {
      if (!allow.empty()) allow += ", ";
      auto s = bhttp::to_string(m);
      allow.append(s.data(), s.size());
      if (m == bhttp::verb::get && !e->by_method.count(bhttp::verb::head)) allow += ", HEAD";
    }
    r.headers.set("Allow", allow);
    return r;
  }
  return h->second(req);
}

}  // namespace gw::http
