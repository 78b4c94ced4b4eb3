// VelmoraEngine: serves the web root over HTTP on port 8016 and stores what
// phones upload. Usage: VelmoraEngine <page code> <web root>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Tests set VELMORA_TEST_STALL_MS and VELMORA_TEST_HEAD_MS to see stalled
// requests and slow heads end within seconds; the desktop program never sets
// them. Only shorter values count.
std::chrono::milliseconds TestTimeout(const char* variable, std::chrono::milliseconds normal) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return normal;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (*end != '\0' || ms == 0 || ms >= static_cast<unsigned long long>(normal.count())) return normal;
  return std::chrono::milliseconds(ms);
}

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
  router.Handle("/", server::FileServer(webRoot, controllers::kUploadFolder));
  router.Handle("/status", controllers::StatusFile);
  router.Handle("/upload", controllers::UploadFile);
  router.Handle("/action", controllers::ActionFile);
  server::Log("Running");

  server::HttpServer http(router);
  http.SetStallTimeout(TestTimeout("VELMORA_TEST_STALL_MS", server::HttpServer::kStallTimeout));
  http.SetHeadTimeout(TestTimeout("VELMORA_TEST_HEAD_MS", server::HttpServer::kHeadTimeout));
  std::error_code ec;
  if (http.Listen(kPort, ec)) http.Run(kServerThreads);
  return 0;
}
