// Moving a finished upload into the receive folder without ever replacing a
// file or losing one, on the same file system or across two.
#pragma once

#include <QString>

// A rename where it can; across file systems a whole copy, and the source is
// removed only after it. Never replaces a file, never loses one.
bool MoveFileNoReplace(const QString& Source, const QString& Target);
