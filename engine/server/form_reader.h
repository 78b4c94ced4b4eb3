#pragma once
// URL-encoded forms: the query of an address and "application/x-www-form-urlencoded" bodies.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_message.h"
#include "server/memory_budget.h"

namespace server {

using FormValues = std::map<std::string, std::vector<std::string>>;

// "a=1&b=x+y&a=2" -> {a: [1, 2], b: ["x y"]}. A key without "=" has the value "".
// Pairs with a bad escape are skipped; what parses is kept.
void ParseUrlEncoded(std::string_view text, FormValues& into);

// Appends each value of `from` after those already in `into`.
void AppendValues(FormValues& into, const FormValues& from);

// Collects a URL-encoded body of at most kMaxFormBody bytes. The bytes it
// holds count against `budget`, shared with every other request's form values,
// so bodies held open by many connections stay within one bound.
class UrlEncodedBodySink : public BodySink {
 public:
  // The one route that reads such a body ("/action") has one short field.
  static constexpr size_t kMaxFormBody = 64 << 10;

  explicit UrlEncodedBodySink(MemoryBudget& budget = SharedValueBudget()) : budget_(budget) {}
  UrlEncodedBodySink(const UrlEncodedBodySink&) = delete;
  UrlEncodedBodySink& operator=(const UrlEncodedBodySink&) = delete;
  ~UrlEncodedBodySink() override { budget_.Give(taken_); }

  void put(const char* data, size_t size, std::error_code& ec) override;
  void finish(std::error_code& ec) override;
  const FormValues& Values() const { return values_; }

 private:
  MemoryBudget& budget_;
  size_t taken_ = 0;  // of budget_: what text_ has room for
  std::string text_;
  FormValues values_;
};

}  // namespace server
