#pragma once
// Files of our own in the shared temporary folder, where other users can
// plant files and symlinks under any name.

#include "MiscFuncUnit.h"

#include <QString>

#include <functional>

// Creates a new, empty file readable and writable by this user only, named by
// DrawName (by default the temporary folder, six random letters, ".dat"). A
// name that exists by the time of the create, as a file or a symlink, is never
// opened: another is drawn. Empty when no file can be made.
QString CreateUniqueTempFile(const std::function<QString()>& DrawName = UniqueTempFileName);
