#pragma once
// The HTTP server with the engine's routes on a loopback port of its own,
// run on a few threads of the test.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "controllers/file.h"
#include "server/http_server.h"
#include "server/static_files.h"
#include "test_support.h"

namespace testsupport {

class ServerTest : public testing::Test {
 protected:
  ScratchDir dir;
  std::string uploads = dir / "wdoc/u/ufiles/";
  std::optional<ChangeDir> cd;
  server::Router router;
  std::optional<server::HttpServer> http;
  std::thread runner;
  unsigned short port = 0;
  std::chrono::milliseconds stallTimeout = server::HttpServer::kStallTimeout;
  std::chrono::milliseconds headTimeout = server::HttpServer::kHeadTimeout;
  size_t headBudget = 0;  // 0: the server's own

  void SetUp() override {
    // As in the engine's own process: a reply sent with sendfile(2) to a
    // client that has gone raises SIGPIPE, which must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    MakeDirs(uploads);
    MakeDirs(dir / "wdoc/d/dfiles");
    WriteFile(dir / "wdoc/index.html", "<html>root</html>");
    WriteFile(dir / "wdoc/d/dfiles/five.txt", "01234");
    cd.emplace(dir.Path());
    router.Handle("/", server::FileServer("./wdoc", controllers::kUploadFolder));
    router.Handle("/status", controllers::StatusFile);
    router.Handle("/upload", controllers::UploadFile);
    router.Handle("/action", controllers::ActionFile);
    http.emplace(router);
    http->SetStallTimeout(stallTimeout);
    http->SetHeadTimeout(headTimeout);
    if (headBudget) http->SetHeadBudget(headBudget);
    std::error_code ec;
    ASSERT_TRUE(http->Listen(0, ec)) << ec.message();
    port = http->Port();
    runner = std::thread([this] { http->Run(4); });
  }

  void TearDown() override {
    http->Stop();
    runner.join();
  }

  std::string UploadRequest(const std::vector<Part>& parts, std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Content-Type", MultipartType());
    return RequestText("POST", "/upload", extra, MultipartBody(parts));
  }

  // The head of an upload whose client waits for "100 Continue": once that
  // has come, the server is inside the request, past waiting for a head.
  static std::string UploadHeadExpectingContinue(size_t bodySize) {
    return RequestText("POST", "/upload",
                       {{"Content-Type", MultipartType()},
                        {"Content-Length", std::to_string(bodySize)},
                        {"Expect", "100-continue"}});
  }
};


}  // namespace testsupport
