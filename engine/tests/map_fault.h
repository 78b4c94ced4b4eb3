#pragma once
// A stand-in for mmap(2) in the test program that links it: maps of one
// size fail as if memory had run out, then calls pass through again.
#include <cstddef>

namespace testsupport {

// The next `count` maps of exactly `size` bytes in this process fail with ENOMEM.
void FailNextMaps(size_t size, int count);

}  // namespace testsupport
