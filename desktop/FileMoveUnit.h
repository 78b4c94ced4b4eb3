// Moving a finished upload into the receive folder without ever replacing a
// file or losing one, on the same file system or across two, on every file
// system a user can pick (USB sticks and SD cards with FAT or exFAT included).
#pragma once

#include <QString>

#include <cstdint>

// Name prefix of the folder that holds a copy in progress inside the target
// folder, under the copy's final name. A copy only leaves it once it is whole,
// so such a folder left behind by a killed run is never needed. A folder,
// because an upload is always a file: an upload of any name is never taken
// for a half-made copy.
inline constexpr char MoveTempPrefix[] = ".velmora-move-";

// A rename where it can; across file systems a whole copy that keeps the
// source's times and permissions (as far as the target file system holds
// them), synced with its folder before the source is removed. Never replaces
// a file, never loses one: a move that fails leaves the source where it was
// and nothing under Target.
// Returns false with errno set to the cause on failure: EEXIST when Target is
// taken, ENOSPC when the target is full, EFBIG when the file is too large for
// the target file system (4 GiB on FAT), EACCES, ENOENT, EIO and so on. A name
// that the target refuses (EINVAL, EILSEQ, ENAMETOOLONG) is found before a
// byte is copied; a target that cannot make a file of a plain name either is
// failing as a drive (its own answer, or EIO).
// A copy that its drive did not let go (pulled during the copy) stays in its
// folder of the temp prefix; LeftCopy then gets that folder's path, for
// RemoveLeftCopy once the drive is back.
bool MoveFileNoReplace(const QString& Source, const QString& Target, QString* LeftCopy = nullptr);

// True for the answers of a file system that refuses a name as such (FAT's
// ':', '*', ..., a name too long), as opposed to refusing this one move.
bool IsNameRefused(int Error);

// Removes the half-made copies that a killed run left in Folder: folders of
// the temp prefix holding nothing but files. Never a file of Folder itself.
// Must not run beside a move into Folder.
void RemoveStaleMoveCopies(const QString& Folder);

// Removes a copy that MoveFileNoReplace left (see there), once the drive
// mounted at MountPoint (any when empty) is back where it was. True once it
// is gone, false while it stays.
bool RemoveLeftCopy(const QString& Holder, const QString& MountPoint);

// The mount point of the file system that holds Path (a folder), or would
// hold it once made: that of its nearest existing parent. Empty when no
// parent can be read.
QString ReceiveMountPoint(const QString& Folder);

// Makes Folder with its missing parents, but only on the file system mounted
// at MountPoint (any when empty): a drive that is gone leaves its mount point
// as an empty folder of the disk below, and a file moved there would be
// hidden once the drive is back. False with errno on failure: ENODEV when
// Folder no longer leads onto that file system.
bool MakeFolderOnMount(const QString& Folder, const QString& MountPoint);

// True when Source and TargetFolder lie on one file system, so a move is a
// rename and takes no time; false also when either cannot be read.
bool IsSameFileSystem(const QString& Source, const QString& TargetFolder);

// The free space of a drive as far as it tells it, to see room being freed.
struct TFreeSpace {
    bool Figure = false;            // some drives (fusefat on small images) give no free-space figure
    std::uint64_t Bytes = 0;        // free to this user, with a figure
    std::uint64_t FreeEntries = 0;  // free file entries: fusefat gives its free clusters there
};
TFreeSpace FreeSpaceOf(const QString& Folder);
// True when the drive has more room now than before: more free bytes, or
// without a figure, more free entries (files removed).
bool HasMoreRoom(const TFreeSpace& Before, const TFreeSpace& Now);

enum class TMoveFit { Fits, NoRoom, TooLarge };

// Whether Source can be copied into TargetFolder, checked before a copy
// across file systems is tried: NoRoom when the target has less free space
// than the file needs, TooLarge when the target is FAT and the file has
// 4 GiB or more. A move within one file system always fits; so does one whose
// target does not report its free space (the copy itself then finds out).
TMoveFit CheckMoveFits(const QString& Source, const QString& TargetFolder);
