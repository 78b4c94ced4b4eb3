#pragma once
// A stand-in for accept(2) in the test program that links it: it fails with
// queued errors first, then passes calls through to the real accept(2).
#include <vector>

namespace testsupport {

// The next accept(2) calls of this process fail with these errno values, in order.
void FailNextAccepts(const std::vector<int>& errors);

}  // namespace testsupport
