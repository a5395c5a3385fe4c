// Our router: exact paths and trailing "/*" prefixes, one handler per method. A path that no
// route matches gets 404, a known path with another method 405 (with Allow); both answer a JSON
// object whose `message` is the status text. HEAD is served by a path's GET handler.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "http/types.h"

namespace gw::http {

class Router {
 public:
  // `pattern` is an exact path or a prefix ending in "/*" (matching the prefix and anything below).
  void add(bhttp::verb method, const std::string& pattern, Handler h);
  void get(const std::string& p, Handler h) { add(bhttp::verb::get, p, std::move(h)); }
  void post(const std::string& p, Handler h) { add(bhttp::verb::post, p, std::move(h)); }

  Response dispatch(Request& req) const;
  // The pattern of the route that serves `path` ("" when none does).
  std::string route_pattern(const std::string& path) const;

  struct RouteInfo {
    std::string method;
    std::string pattern;
  };
  // Routes in registration order.
  const std::vector<RouteInfo>& routes() const { return order_; }

 private:
  struct Entry {
    std::map<bhttp::verb, Handler> by_method;
  };
  const Entry* match(const std::string& path, std::string* pattern) const;

  std::map<std::string, Entry> exact_;
  std::vector<std::pair<std::string, Entry>> prefixes_;  // longest first at match time
  std::vector<RouteInfo> order_;
};

}  // namespace gw::http
