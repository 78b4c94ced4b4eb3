// VelmoraEngine: serves the web root over HTTP on port 8016 and stores what
// phones upload. Usage: VelmoraEngine <page code> <web root>
#include <cstdio>
#include <string>

#include "controllers/file.h"
#include "server/http_server.h"
#include "server/logger.h"
#include "server/process.h"
#include "server/router.h"
#include "server/static_files.h"

namespace {

constexpr unsigned short kPort = 8016;
constexpr const char* kBanner = "Velmora Engine v1007 (c) VelmoraHQ";
// Two threads keep a transfer's socket work and its file writes side by side.
// More only hand each wake-up to a different, cold core: with one per core an
// upload took about five times the context switches and 1.7 times the CPU.
constexpr unsigned kServerThreads = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: VelmoraEngine <page code> <web root>\n");
    return 2;
  }
  const std::string webRoot = argv[2];  // the page code (first argument) is not used

  server::Log(kBanner);
  server::Log(webRoot);
  server::PrepareProcess();

  server::Router router;
  router.Handle("/", server::FileServer(webRoot));
  router.Handle("/status", controllers::StatusFile);
  router.Handle("/upload", controllers::UploadFile);
  router.Handle("/action", controllers::ActionFile);
  server::Log("Running");

  server::HttpServer http(router);
  std::error_code ec;
  if (http.Listen(kPort, ec)) http.Run(kServerThreads);
  return 0;
}
