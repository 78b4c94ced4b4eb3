/*
 * Routes by the first exact path match in registration order, after a 301 redirect of an unclean
 * path to its percent-encoded clean form with the query kept; otherwise a "/" entry catches the
 * request, or it gets a 404.
 */
#include "server/router.h"

#include "server/url_path.h"

namespace server {

void Router::Handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    std::string location = PercentEncodePath(clean);
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    return Redirect(w, r, location, 301);
  }
  const Handler* fallback = nullptr;
  for (const auto& [path, handler] : routes_) {
    if (path == r.path) return handler(w, r);
    if (path == "/") fallback = &handler;
  }
  if (fallback) return (*fallback)(w, r);
  ReplyError(w, "404 page not found", 404);
}

}  // namespace server
