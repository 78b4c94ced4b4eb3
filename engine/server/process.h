#pragma once
// Process-wide set-up and ending the process from a request.

namespace server {

// Ignores SIGPIPE (a phone that goes away mid-download must not end the
// engine) and raises the open-file limit to its hard maximum: every idle
// phone connection and every part of a running upload holds a descriptor.
void PrepareProcess();

// Ends the process at once with `status`: no unwinding, no flushing of replies.
[[noreturn]] void EndProcess(int status);

}  // namespace server
