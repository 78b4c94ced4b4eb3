// Ceilings measured without HTTP: loopback TCP fed by sendfile(2), and the
// disk's own write speed.
#pragma once

#include "bench_support.h"

#include <cstdint>

namespace bench {

// Seconds to move the whole (cached) file over a loopback TCP connection with
// sendfile on the sending side and plain recv() of `receiveBuffer` bytes on
// the other. Throws when fewer bytes arrive.
double timeSendfileLoopback(const fs::path& file, std::size_t receiveBuffer, const Deadline& deadline);

// Seconds to write `size` bytes into a new file at `path` and fsync it; the
// file is removed afterwards.
double timeDiskWrite(const fs::path& path, std::uint64_t size, const Deadline& deadline);

}  // namespace bench
