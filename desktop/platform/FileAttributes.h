// Stand-in for the file system's attribute word and the exclusive-open test.
//
// Linux has no attribute word, so it is derived:
//   directory  - the entry is a folder;
//   read-only  - the owner may not write it;
//   hidden     - a dot-name, or the hidden bit stored by SetFileAttributesWord;
//   system, archive - stored by SetFileAttributesWord; a file that never had
//                 its word set carries the archive bit, as a freshly written
//                 file does.
// Stored bits live in the extended attribute "user.velmora.attributes".
#pragma once

#include <QString>

#include <cstdint>

namespace FileAttributes {

inline constexpr std::uint32_t ReadOnly = 0x01;
inline constexpr std::uint32_t Hidden = 0x02;
inline constexpr std::uint32_t System = 0x04;
inline constexpr std::uint32_t VolumeId = 0x08;
inline constexpr std::uint32_t Directory = 0x10;
inline constexpr std::uint32_t Archive = 0x20;
inline constexpr std::uint32_t Normal = 0x80;
inline constexpr std::uint32_t Invalid = 0xFFFFFFFF;

// The attribute word of Path (file or folder), Invalid when it does not exist.
std::uint32_t GetFileAttributesWord(const QString& Path);

// Sets the word: read-only through the owner's write permission, hidden,
// system and archive as stored bits. False when Path does not exist or the
// word cannot be stored.
bool SetFileAttributesWord(const QString& Path, std::uint32_t Word);

// True when Path has the hidden bit.
bool IsHidden(const QString& Path);

// The exclusive open: opens an existing file for reading and writing and takes
// flock(LOCK_EX | LOCK_NB). Opened = the file was opened and locked (and is
// released again at once); Refused = the open failed or someone holds a lock;
// Missing = no such file (or a folder).
enum class ExclusiveOpen { Opened, Refused, Missing };
ExclusiveOpen TryExclusiveOpen(const QString& FileName);

// Copies Source onto Target, replacing it, byte for byte. Like the platform's
// copy, it refuses to replace a target that is hidden or read-only. The target
// gets Source's bytes through a temporary file, so it is never half-written.
bool CopyFileReplacing(const QString& Source, const QString& Target);

}  // namespace FileAttributes
