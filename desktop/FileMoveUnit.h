// Moving a finished upload into the receive folder without ever replacing a
// file or losing one, on the same file system or across two, on every file
// system a user can pick (USB sticks and SD cards with FAT or exFAT included).
#pragma once

#include <QString>

// Name prefix of a copy in progress in the target folder. A copy only takes
// its final name once it is whole, so a file with this prefix left behind by
// a killed run is never needed and can be removed.
inline constexpr char MoveTempPrefix[] = ".velmora-move-";

// A rename where it can; across file systems a whole copy that keeps the
// source's times and permissions (as far as the target file system holds
// them), synced with its folder before the source is removed. Never replaces
// a file, never loses one: a move that fails leaves the source where it was
// and nothing under Target.
// Returns false with errno set to the cause on failure: EEXIST when Target is
// taken, ENOSPC when the target is full, EFBIG when the file is too large for
// the target file system (4 GiB on FAT), EACCES, ENOENT, EIO and so on.
bool MoveFileNoReplace(const QString& Source, const QString& Target);

// True when Source and TargetFolder lie on one file system, so a move is a
// rename and takes no time; false also when either cannot be read.
bool IsSameFileSystem(const QString& Source, const QString& TargetFolder);

enum class TMoveFit { Fits, NoRoom, TooLarge };

// Whether Source can be copied into TargetFolder, checked before a copy
// across file systems is tried: NoRoom when the target has less free space
// than the file needs, TooLarge when the target is FAT and the file has
// 4 GiB or more. A move within one file system always fits; so does one whose
// target does not report its free space (the copy itself then finds out).
TMoveFit CheckMoveFits(const QString& Source, const QString& TargetFolder);
