// naming_bench: the cost of naming many uploaded parts of one name, as phones
// send them ("image.jpg" for every photo). Two figures in one run: naming
// alone (PartFile::Store), and POSTs of that many parts in all through the
// "/upload" handler (multipart reading, files, names, log). Run by hand:
//   naming_bench [parts] [folder]     (defaults: 10000 parts, the working folder)
// Exit status 0 when naming 10,000 parts takes under 1 s.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "controllers/file.h"
#include "server/http_message.h"
#include "server/multipart_form.h"
#include "server/part_file.h"
#include "server/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kTargetSeconds = 1.0;  // for 10,000 parts
constexpr const char* kBoundary = "naming-bench-boundary";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Hands the whole body to the sink at once.
class WholeBody : public server::BodyStream {
 public:
  explicit WholeBody(std::string body) : body_(std::move(body)) {}
  void Read(server::BodySink& sink, Done done) override {
    std::error_code ec;
    sink.put(body_.data(), body_.size(), ec);
    if (!ec) sink.finish(ec);
    done(ec);
  }

 private:
  std::string body_;
};

// Seconds of naming `parts` unnamed files "image.jpg" in `folder`.
double NameParts(const std::string& folder, unsigned parts) {
  std::vector<server::PartFile> files;
  files.reserve(parts);
  std::error_code ec;
  for (unsigned i = 0; i < parts && !ec; ++i) files.push_back(server::PartFile::Create(folder, folder, ec));
  if (ec) {
    std::fprintf(stderr, "create: %s\n", ec.message().c_str());
    std::exit(2);
  }
  auto start = Clock::now();
  for (auto& f : files) {
    f.Store(folder, "image.jpg", ec);
    if (ec) {
      std::fprintf(stderr, "store: %s\n", ec.message().c_str());
      std::exit(2);
    }
  }
  return Seconds(Clock::now() - start);
}

// POSTs of one-byte parts named "image.jpg" through the handler, in
// `workDir`, as many parts per request as the engine takes, `parts` in all;
// wall and CPU seconds of all of them.
std::pair<double, double> UploadParts(const std::string& workDir, unsigned parts) {
  fs::create_directories(workDir + "/wdoc/u/ufiles");
  const fs::path previous = fs::current_path();
  fs::current_path(workDir);
  // Three log lines per part: keep them off the report.
  const int savedStderr = ::dup(STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, STDERR_FILENO);

  double wall = 0, cpuUsed = 0;
  int status = 200;
  std::string reply;
  for (unsigned left = parts; left > 0 && status == 200;) {
    const unsigned now = std::min<unsigned>(left, server::MultipartForm::kMaxFileParts);
    left -= now;
    std::string body;
    for (unsigned i = 0; i < now; ++i)
      body += std::string("--") + kBoundary +
              "\r\nContent-Disposition: form-data; name=\"ufiles\"; filename=\"image.jpg\"\r\n\r\nx\r\n";
    body += std::string("--") + kBoundary + "--\r\n";

    WholeBody stream(std::move(body));
    server::Request r;
    r.method = "POST";
    r.path = "/upload";
    r.headers.Add("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    r.body = &stream;
    server::ResponseWriter w;
    const double cpu = CpuSeconds();
    auto start = Clock::now();
    controllers::UploadFile(w, r);
    wall += Seconds(Clock::now() - start);
    cpuUsed += CpuSeconds() - cpu;
    status = w.Status();
    reply = w.Body();
  }

  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(devNull);
  fs::current_path(previous);
  if (status != 200) {
    std::fprintf(stderr, "upload answered %d: %s", status, reply.c_str());
    std::exit(2);
  }
  return {wall, cpuUsed};
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned parts = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 10000;
  std::string base = argc > 2 ? argv[2] : ".";
  base += "/naming-bench-XXXXXX";
  if (!::mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  server::PrepareProcess();  // every part stays open until the reply, as in the engine

  const std::string folder = base + "/names/";
  fs::create_directories(folder);
  const double naming = NameParts(folder, parts);
  const auto [wall, cpu] = UploadParts(base + "/request", parts);
  const size_t stored = std::distance(fs::directory_iterator(base + "/request/wdoc/u/ufiles"), {});
  fs::remove_all(base);

  const double target = kTargetSeconds * parts / 10000;
  std::printf("parts named image.jpg:         %u\n", parts);
  std::printf("naming alone:                  %.3f s (target under %.2f s)\n", naming, target);
  std::printf("POSTs of %zu parts to /upload: %.3f s wall, %.3f s CPU, %zu files stored\n",
              server::MultipartForm::kMaxFileParts, wall, cpu, stored);
  const bool ok = naming < target && stored == parts;
  std::printf("%s\n", ok ? "target met" : "target MISSED");
  return ok ? 0 : 1;
}
