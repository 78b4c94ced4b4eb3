/*
 * Sets the process to ignore SIGPIPE and to use its hard open-file limit, and ends it at once
 * through _exit.
 */
#include "server/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace server {

void PrepareProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

void EndProcess(int status) { ::_exit(status); }

}  // namespace server
