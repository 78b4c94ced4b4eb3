// Stand-in for the shell's "run a program" and "open with the default program".
#pragma once

#include <QString>

namespace ShellRun {

// Starts FileName detached, with no window or terminal of its own (standard
// streams go to /dev/null), in WorkingFolder, with Parameters split like a
// command line ("a \"b c\"" gives a and b c; no shell is involved).
// True when the program was started.
bool RunHidden(const QString& FileName, const QString& Parameters,
               const QString& WorkingFolder);

// As RunHidden, then waits until the program has ended, at most Milliseconds
// (then it is ended). True when the program was started.
bool RunHiddenAndWait(const QString& FileName, const QString& Parameters,
                      const QString& WorkingFolder, int Milliseconds);

// Opens a URL ("https://...") or a local path with its default program through
// QDesktopServices (tests can catch it with QDesktopServices::setUrlHandler).
// True when the request was handed on.
bool OpenDefault(const QString& PathOrUrl);

}  // namespace ShellRun
