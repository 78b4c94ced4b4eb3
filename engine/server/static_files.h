#pragma once
// The static file server over the web root: percent-decoded, cleaned paths
// that never leave the root, index.html for folders, conditional and range
// requests, content type by extension or by the first bytes. The upload
// folder inside the root is not served.
#include <string>

#include "server/http_message.h"

namespace server {

class FileServer {
 public:
  // `root` is used as given; a relative root resolves against the working
  // folder, and an empty one is the working folder (never "/"). The folder
  // `hidden` (the upload folder) and all in it answer 404 however reached.
  explicit FileServer(std::string root, std::string hidden = "")
      : root_(root.empty() ? "." : std::move(root)), hidden_(std::move(hidden)) {}
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  bool IsHidden(const std::string& fsPath) const;

  std::string root_;
  std::string hidden_;
};

}  // namespace server
