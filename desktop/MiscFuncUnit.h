// Small stand-alone routines shared by the window's workflows: folders, template
// copies, unique names, the in-use test, sizes, display names, temporary names,
// the user's known folders, random tokens and the hexadecimal form of an address.
//
// Paths use "/" as separator; every folder path these routines return ends with
// "/". None of them shows a message. Failures turn into a flag, -1 or an empty
// text, except where a routine says it throws.
#pragma once

#include <QList>
#include <QString>

#include <array>

// Names of the powers of 1024 used by FormatFileSize.
inline constexpr std::array<const char*, 9> SizeUnitNames = {
    "Bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};

// Opens a file, folder or URL ("https://...", "file://...") with its default
// program. The answer is ignored.
void ShellOpen(const QString& Path);

// Creates Folder with every missing parent; failures are swallowed.
void EnsureFolder(const QString& Folder);

// Mark empty: byte-for-byte copy of Source onto Target; always true.
// Otherwise: false when Source is missing; else Source's lines (CR LF, CR or LF
// ends) with every Mark replaced by Value are written to Target, each line
// ending in CR LF. Throws std::runtime_error when the template cannot be read
// or Target cannot be written.
bool CopyFileReplaceMark(const QString& Source, const QString& Target,
                         const QString& Mark, const QString& Value);

// "192.168.1.10" -> "C0A8010A": each of the first four parts as at least two
// upper-case hex digits; a part that is not a number counts as 0.
// Throws std::runtime_error when Address has fewer than four parts.
QString IPToHex(const QString& Address);

// GetTempFolder + six random letters + ".dat", a name that does not exist yet.
QString UniqueTempFileName();

// The temporary folder ($TMPDIR or /tmp), with a trailing "/".
QString GetTempFolder();

// Size in bytes without opening the file; -1 when it cannot be queried.
qint64 GetFileSize64(const QString& FileName);

// Path with "?" in its file name (not in its folder) turned into "_"; when
// that file is taken, the first free "base(n).ext" with n = 1, 2, ... A folder
// of the same name does not count. Where "base(n).ext" would pass the folder's
// limit on name length (in encoded bytes), base is cut at a character boundary
// to make room; an extension too long to sit beside "(n)" counts as base.
QString UniqueFileName(const QString& Path);

// An entry of the upload folder and its last write, in nanoseconds since the
// epoch.
struct UploadEntry {
  QString Name;
  qint64 WrittenNs = 0;
};

// Puts Entries into the order in which the engine stored them: by last write;
// at equal times (the clock's step, or parts of one request) by the number the
// engine gives a taken name, image.jpg < image(1).jpg < image(2).jpg <
// image(10).jpg; then by name.
void SortByArrival(QList<UploadEntry>& Entries);

// True when the file exists and cannot be opened exclusively (another holder
// has it locked, or it cannot be opened for reading and writing). A missing
// file or a folder gives false.
bool IsFileInUse(const QString& FileName);

// Deletes the file when it exists; failures are swallowed.
void DeleteFileIfExists(const QString& FileName);

// Six random lower-case letters; the generator is reseeded at every call.
QString RandomLetters();

// Base part cut to 16 characters + "..." when longer than 20; the extension
// is kept whole.
QString ShortDisplayName(const QString& FileName);

// "0 Bytes", "1023 Bytes", "1024 Bytes", "1 KB", "1.5 KB", ... (steps of 1024,
// at most two decimals, the locale's decimal separator).
QString FormatFileSize(qint64 Size);

// The user's documents folder, with a trailing "/" (empty when unknown).
QString GetMyDocumentsFolder();

// The user's application-data folder ($XDG_DATA_HOME or ~/.local/share),
// with a trailing "/" (empty when unknown).
QString GetAppDataFolder();

// A new GUID as 32 upper-case hex digits; empty when none can be made.
QString MakeGUIDId();
