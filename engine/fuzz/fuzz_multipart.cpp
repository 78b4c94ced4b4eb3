// The multipart reader fed in pieces whose sizes come from the input: the
// parts it reports must not depend on how the body was cut.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/multipart_reader.h"

namespace {

struct Recorded {
  std::vector<std::string> events;
  void Add(std::string e) { events.push_back(std::move(e)); }
};

class Recorder : public server::MultipartEvents {
 public:
  Recorded out;
  void OnPartBegin(const server::PartHeader& h, std::error_code&) override {
    out.Add("begin " + h.formName + "|" + h.fileName);
  }
  void OnPartData(const char* d, size_t n, std::error_code&) override {
    if (n == 0) std::abort();  // empty data events are never sent
    if (!out.events.empty() && out.events.back().starts_with("data "))
      out.events.back().append(d, n);  // coalesce: cuts may split data anywhere
    else
      out.Add("data " + std::string(d, n));
  }
  void OnPartEnd(std::error_code&) override { out.Add("end"); }
};

std::pair<Recorded, std::error_code> Run(const std::string& body, const std::vector<size_t>& cuts) {
  Recorder rec;
  server::MultipartReader reader("bnd", rec);
  std::error_code ec;
  size_t at = 0;
  for (size_t cut : cuts) {
    if (ec || at >= body.size()) break;
    size_t n = std::min(cut, body.size() - at);
    reader.put(body.data() + at, n, ec);
    at += n;
  }
  if (!ec && at < body.size()) reader.put(body.data() + at, body.size() - at, ec);
  if (!ec) reader.finish(ec);
  return {rec.out, ec};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: how many cut sizes follow; then the body.
  size_t nCuts = std::min<size_t>(data[0] % 16, size - 1);
  std::vector<size_t> cuts;
  for (size_t i = 0; i < nCuts; ++i) cuts.push_back(data[1 + i] + 1);
  std::string body(reinterpret_cast<const char*>(data) + 1 + nCuts, size - 1 - nCuts);

  auto whole = Run(body, {});
  auto pieces = Run(body, cuts);
  auto bytes = Run(body, std::vector<size_t>(body.size(), 1));
  if (whole.second != pieces.second || whole.second != bytes.second) std::abort();
  if (!whole.second && (whole.first.events != pieces.first.events || whole.first.events != bytes.first.events))
    std::abort();
  return 0;
}
