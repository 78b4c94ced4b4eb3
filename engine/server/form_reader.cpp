/*
 * Parses URL-encoded pairs into a map of value lists, and collects such bodies under a shared
 * memory budget. UrlEncodedBodySink buffers every put() and parses the text only once, in
 * finish().
 */
#include "server/form_reader.h"

#include <algorithm>

#include "server/url_path.h"

namespace server {

void ParseUrlEncoded(std::string_view text, FormValues& into) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", add nothing.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    into[*key].push_back(std::move(*value));
  }
}

void AppendValues(FormValues& into, const FormValues& from) {
  for (const auto& [key, values] : from)
    into[key].insert(into[key].end(), values.begin(), values.end());
}

void UrlEncodedBodySink::put(const char* data, size_t size, std::error_code& ec) {
  // Written as a subtraction so the check cannot overflow; text_ never grows past kMaxFormBody.
  if (size > kMaxFormBody - text_.size()) {
    ec = std::make_error_code(std::errc::message_size);
    return;
  }
  const size_t needed = text_.size() + size;
  if (needed > taken_) {
    // Room grows by doubling, so a body that trickles in is not copied over and over.
    const size_t room = std::min(kMaxFormBody, std::max(needed, 2 * taken_));
    if (!budget_.Take(room - taken_)) {
      ec = std::make_error_code(std::errc::not_enough_memory);
      return;
    }
    taken_ = room;
    text_.reserve(room);
  }
  text_.append(data, size);
}

void UrlEncodedBodySink::finish(std::error_code&) { ParseUrlEncoded(text_, values_); }

}  // namespace server
