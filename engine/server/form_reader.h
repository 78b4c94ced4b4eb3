#pragma once
// URL-encoded forms: the query of an address and "application/x-www-form-urlencoded" bodies.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.h"

namespace server {

using FormValues = std::map<std::string, std::vector<std::string>>;

// "a=1&b=x+y&a=2" -> {a: [1, 2], b: ["x y"]}. A key without "=" has the value "".
// Pairs with a bad escape are skipped; what parses is kept.
void ParseUrlEncoded(std::string_view text, FormValues& into);

// Appends each value of `from` after those already in `into`.
void AppendValues(FormValues& into, const FormValues& from);

// Collects a URL-encoded body of at most kMaxFormBody bytes.
class UrlEncodedBodySink : public BodySink {
 public:
  static constexpr size_t kMaxFormBody = 10 << 20;
  void put(const char* data, size_t size, std::error_code& ec) override;
  void finish(std::error_code& ec) override;
  const FormValues& Values() const { return values_; }

 private:
  std::string text_;
  FormValues values_;
};

}  // namespace server
