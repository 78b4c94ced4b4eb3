/*
 * Tests Router: a handler serves only its exact path, "/" takes every path that no other handler
 * matches, and a path that is not clean gets a 301 to its cleaned form.
 */
#include "server/router.h"

#include <gtest/gtest.h>

using namespace server;

namespace {

std::pair<int, std::string> Route(const Router& router, const std::string& method, const std::string& path,
                                  const std::string& query = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.rawQuery = query;
  ResponseWriter w;
  router.Serve(w, r);
  // For a redirect the Location is returned instead of the body, so each case compares one string.
  return {w.Status(), w.Status() == 301 ? std::string(w.HeaderFields().Get("Location")) : w.Body()};
}

}  // namespace

TEST(Router, ExactPathsWithSlashCatchingTheRest) {
  Router router;
  auto answer = [](const char* text) { return [text](ResponseWriter& w, Request&) { w.Write(text); }; };
  router.Handle("/", answer("files"));
  router.Handle("/status", answer("status"));
  router.Handle("/upload", answer("upload"));
  struct {
    const char* path;
    const char* query;
    int status;
    const char* result;
  } cases[] = {
      {"/status", "", 200, "status"},
      {"/upload", "", 200, "upload"},
      {"/status/", "", 200, "files"},
      {"/upload/x", "", 200, "files"},
      {"/STATUS", "", 200, "files"},
      {"/", "", 200, "files"},
      {"/u/a.html", "", 200, "files"},
      {"//status", "", 301, "/status"},
      {"/a/./b", "q=1", 301, "/a/b?q=1"},
      {"/a/../status", "", 301, "/status"},
      {"/x/..", "", 301, "/"},
      {"/a b/../c d", "", 301, "/c%20d"},
  };
  // Matching is case-sensitive and a trailing slash makes a different path. Cleaning removes
  // double slashes and dot segments, keeps the query and percent-encodes spaces in the Location.
  for (const auto& c : cases) {
    auto [status, result] = Route(router, "GET", c.path, c.query);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(result, c.result) << c.path;
  }
}
