#pragma once
// Routes by exact path; "/" catches every path that no other entry matches.
// A path that is not clean is redirected to its clean form before routing.
#include <string>
#include <utility>
#include <vector>

#include "server/http_message.h"

namespace server {

class Router {
 public:
  void Handle(std::string path, Handler handler);
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace server
