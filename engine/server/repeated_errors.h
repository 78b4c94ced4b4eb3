#pragma once
// Errors that may come many times a second for as long as their cause lasts
// (accept(2) out of descriptors, retried every few milliseconds): each kind
// is logged when it first comes, then at most once per spacing with the count
// of those left out, however it alternates with other errors or successes.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace server {

class RepeatedErrors {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSpacing{10};

  explicit RepeatedErrors(std::string prefix) : prefix_(std::move(prefix)) {}
  // The line to log for this error now, or "" when it is only counted.
  std::string Note(const std::string& error, Clock::time_point now);

 private:
  struct Kind {
    Clock::time_point logged;
    size_t leftOut = 0;
  };
  std::string prefix_;
  std::map<std::string, Kind> kinds_;  // a few: one per errno ever seen
};

}  // namespace server
