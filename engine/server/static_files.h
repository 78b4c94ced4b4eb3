#pragma once
// The static file server over the web root: percent-decoded, cleaned paths
// that never leave the root, index.html for folders, conditional and range
// requests, content type by extension or by the first bytes.
#include <string>

#include "server/http_message.h"

namespace server {

class FileServer {
 public:
  // `root` is used as given; a relative root resolves against the working
  // folder, and an empty one is the working folder (never "/").
  explicit FileServer(std::string root) : root_(root.empty() ? "." : std::move(root)) {}
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  std::string root_;
};

}  // namespace server
