#include "FileMoveUnit.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The largest file FAT can hold: its size field has 32 bits.
constexpr std::uint64_t FatLargestFile = 0xFFFFFFFFull;
constexpr long MsdosSuperMagic = 0x4d44;  // the kernel's vfat and msdos

constexpr std::size_t CopyBufferSize = 1 << 20;

// Closes on every way out; Release hands the descriptor over for a checked close.
class TFd {
 public:
    explicit TFd(int Fd) : Fd(Fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd()
    {
        if (Fd >= 0)
            ::close(Fd);
    }
    int Release()
    {
        const int fd = Fd;
        Fd = -1;
        return fd;
    }
    int Fd;
};

// Removes a file after a failure without changing errno, which tells the cause.
bool RemoveAfterFailure(const char* Path)
{
    const int error = errno;
    ::unlink(Path);
    errno = error;
    return false;
}

// The answers of a file system that lacks a way of naming, as opposed to a
// real refusal (a taken name, no access).
bool IsNotSupported(int Error)
{
    return Error == EINVAL || Error == ENOSYS || Error == EOPNOTSUPP;
}

// Gives From the name To on the same file system without replacing a file
// there. EXDEV when the two lie on different file systems.
bool RenameNoReplace(const char* From, const char* To)
{
    if (::renameat2(AT_FDCWD, From, AT_FDCWD, To, RENAME_NOREPLACE) == 0)
        return true;
    if (!IsNotSupported(errno))
        return false;
    if (::link(From, To) == 0) {
        ::unlink(From);
        return true;
    }
    if (errno != EPERM && !IsNotSupported(errno))
        return false;
    // FAT, exFAT and many FUSE file systems have neither. The exclusive create
    // reserves the name, so a file that took it meanwhile is never replaced;
    // the plain rename then takes over our own empty file at once.
    struct stat from;
    if (::stat(From, &from) != 0)
        return false;
    const int reserved = ::open(To, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (reserved < 0)
        return false;
    ::close(reserved);
    if (::rename(From, To) != 0)
        return RemoveAfterFailure(To);
    // Some of them (fusefat) stamp a renamed file with the current time.
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    ::utimensat(AT_FDCWD, To, times, 0);
    return true;
}

bool WriteAll(int Fd, const char* Data, std::size_t Size)
{
    while (Size > 0) {
        const ssize_t put = ::write(Fd, Data, Size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            return false;
        }
        Data += put;
        Size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool CopyData(int In, int Out)
{
    std::vector<char> buffer(CopyBufferSize);
    for (;;) {
        const ssize_t got = ::read(In, buffer.data(), buffer.size());
        if (got == 0)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || !WriteAll(Out, buffer.data(), static_cast<std::size_t>(got)))
            return false;
    }
}

// Makes the folder's new entry last through a crash. A file system that
// cannot sync a folder has nothing more to write.
bool SyncFolder(const QString& Folder)
{
    TFd folder(::open(QFile::encodeName(Folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.Fd >= 0 && (::fsync(folder.Fd) == 0 || IsNotSupported(errno));
}

// Undoes a copy that failed, without changing errno, which tells the cause.
// Closed first: a FUSE file system keeps an open file that is removed under
// another name in its folder.
bool RemoveCopyAfterFailure(TFd& Out, const QByteArray& Copy, const QByteArray& Holder)
{
    const int error = errno;
    if (Out.Fd >= 0)
        ::close(Out.Release());
    ::unlink(Copy.constData());
    ::rmdir(Holder.constData());
    errno = error;
    return false;
}

// Copies Source to Target on another file system. The copy is made under
// Target's own name in a folder of the temp prefix beside it, so a name that
// the target refuses is refused before a byte is copied (FAT and exFAT refuse
// it only when a file is given the name). The copy takes Target's name only
// once it is whole on the disk, and never replaces a file.
bool CopyWholeNoReplace(const char* Source, const QString& Target)
{
    TFd in(::open(Source, O_RDONLY | O_CLOEXEC));
    struct stat source;
    if (in.Fd < 0 || ::fstat(in.Fd, &source) != 0)
        return false;
    const QFileInfo target(Target);
    QByteArray holder = QFile::encodeName(target.path() + u'/' + QLatin1String(MoveTempPrefix) +
                                          QStringLiteral("XXXXXX"));
    if (!::mkdtemp(holder.data()))
        return false;
    const QByteArray copy = holder + '/' + QFile::encodeName(target.fileName());
    TFd out(::open(copy.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.Fd < 0) {
        // In the empty folder just made, what is refused is the name, which
        // each file system refuses its own way: EINVAL (vfat), ENOENT
        // (exfat-fuse), EPERM (fusefat).
        struct stat made;
        if ((errno == ENOENT || errno == EPERM) && ::stat(holder.constData(), &made) == 0)
            errno = EINVAL;
        return RemoveCopyAfterFailure(out, copy, holder);
    }
    if (!CopyData(in.Fd, out.Fd))
        return RemoveCopyAfterFailure(out, copy, holder);
    // Kept where the file system holds them (FAT has no permission bits); a
    // file system that cannot keep them still gets the file.
    ::fchmod(out.Fd, source.st_mode & 0777);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(out.Fd, times);
    if (::fsync(out.Fd) != 0 || ::close(out.Release()) != 0)
        return RemoveCopyAfterFailure(out, copy, holder);
    if (!RenameNoReplace(copy.constData(), QFile::encodeName(Target).constData()))
        return RemoveCopyAfterFailure(out, copy, holder);
    ::rmdir(holder.constData());
    return true;
}

// The file system type that the mount table gives for Path: "vfat", "ext4",
// "fuse.fusefat", "fuseblk", ...; empty when Path cannot be read.
std::string MountType(const QString& Path)
{
    struct stat st;
    if (::stat(QFile::encodeName(Path).constData(), &st) != 0)
        return {};
    const std::string device = std::to_string(major(st.st_dev)) + ':' + std::to_string(minor(st.st_dev));
    std::ifstream table("/proc/self/mountinfo");
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
    // device is the third field, the type the first after " - ".
    for (std::string line; std::getline(table, line);) {
        const std::size_t first = line.find(' ');
        const std::size_t second = line.find(' ', first + 1);
        const std::size_t third = line.find(' ', second + 1);
        const std::size_t dash = line.find(" - ");
        if (third == std::string::npos || dash == std::string::npos ||
            line.compare(second + 1, third - second - 1, device) != 0)
            continue;
        const std::size_t type = dash + 3;
        return line.substr(type, line.find(' ', type) - type);
    }
    return {};
}

bool IsFatFileSystem(const QString& Folder)
{
    struct statfs fs;
    if (::statfs(QFile::encodeName(Folder).constData(), &fs) == 0 && fs.f_type == MsdosSuperMagic)
        return true;
    std::string type = MountType(Folder);
    for (const char* fuse : {"fuse.", "fuseblk."})
        if (type.rfind(fuse, 0) == 0)
            type.erase(0, std::char_traits<char>::length(fuse));
    return type == "vfat" || type == "msdos" || type == "fat" || type == "fusefat";
}

// Undoes the octal escapes of a path in the mount table (\040 for a blank).
std::string UnescapeMountPath(const std::string& Text)
{
    std::string path;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '\\' && i + 3 < Text.size()) {
            path += static_cast<char>(std::stoi(Text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            path += Text[i];
        }
    }
    return path;
}

// The mount point of the mount that holds Path, from the mount table: by the
// mount's id where the kernel tells it, else by the device. Empty when Path
// cannot be read.
QString MountPointOf(const QString& Path)
{
    struct statx info;
    if (::statx(AT_FDCWD, QFile::encodeName(Path).constData(), 0, STATX_MNT_ID, &info) != 0)
        return {};
    const bool byId = info.stx_mask & STATX_MNT_ID;
    const std::string id = std::to_string(info.stx_mnt_id);
    const std::string device = std::to_string(info.stx_dev_major) + ':' + std::to_string(info.stx_dev_minor);
    std::ifstream table("/proc/self/mountinfo");
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime ...": id, parent, device, root, mount point.
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string mountId, parent, dev, root, point;
        if (!(fields >> mountId >> parent >> dev >> root >> point))
            continue;
        if (byId ? mountId == id : dev == device)
            return QFile::decodeName(UnescapeMountPath(point).c_str());
    }
    return {};
}

}  // namespace

bool MoveFileNoReplace(const QString& Source, const QString& Target)
{
    const QByteArray from = QFile::encodeName(Source);
    const QByteArray to = QFile::encodeName(Target);
    if (RenameNoReplace(from.constData(), to.constData()))
        return true;
    if (errno != EXDEV)
        return false;
    // A taken name is known before a long copy, not after it.
    struct stat taken;
    if (::lstat(to.constData(), &taken) == 0) {
        errno = EEXIST;
        return false;
    }
    if (!CopyWholeNoReplace(from.constData(), Target))
        return false;
    // The source goes only once the copy's name lasts through a crash; when
    // the folder cannot be synced, the copy stays and so does the source.
    if (SyncFolder(QFileInfo(Target).path()))
        ::unlink(from.constData());
    return true;
}

bool IsSameFileSystem(const QString& Source, const QString& TargetFolder)
{
    // A rename needs one mount, not only one file system: a bind mount of the
    // same disk gives EXDEV as well.
    struct statx source, target;
    const unsigned mask = STATX_MNT_ID;
    if (::statx(AT_FDCWD, QFile::encodeName(Source).constData(), 0, mask, &source) != 0 ||
        ::statx(AT_FDCWD, QFile::encodeName(TargetFolder).constData(), 0, mask, &target) != 0 ||
        source.stx_dev_major != target.stx_dev_major || source.stx_dev_minor != target.stx_dev_minor)
        return false;
    return !(source.stx_mask & target.stx_mask & STATX_MNT_ID) || source.stx_mnt_id == target.stx_mnt_id;
}

TMoveFit CheckMoveFits(const QString& Source, const QString& TargetFolder)
{
    struct stat source;
    if (IsSameFileSystem(Source, TargetFolder) || ::stat(QFile::encodeName(Source).constData(), &source) != 0)
        return TMoveFit::Fits;
    const auto size = static_cast<std::uint64_t>(source.st_size);
    if (size > FatLargestFile && IsFatFileSystem(TargetFolder))
        return TMoveFit::TooLarge;
    struct statvfs target;
    // Some file systems (fusefat) report no blocks at all: nothing to judge by.
    if (::statvfs(QFile::encodeName(TargetFolder).constData(), &target) != 0 || target.f_blocks == 0 ||
        target.f_frsize == 0)
        return TMoveFit::Fits;
    const std::uint64_t block = target.f_frsize;
    const std::uint64_t needed = (size + block - 1) / block * block;
    return needed > std::uint64_t(target.f_bavail) * block ? TMoveFit::NoRoom : TMoveFit::Fits;
}

bool IsNameRefused(int Error)
{
    return Error == EINVAL || Error == EILSEQ || Error == ENAMETOOLONG;
}

void RemoveStaleMoveCopies(const QString& Folder)
{
    const QString prefix = QString::fromLatin1(MoveTempPrefix);
    const QStringList holders = QDir(Folder).entryList(
        {prefix + u'*'}, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : holders) {
        const QString holder = Folder + name + u'/';
        struct stat info {};
        // mkdtemp's six characters after the prefix; never a link to a folder.
        if (name.size() != prefix.size() + 6 || ::lstat(QFile::encodeName(holder.chopped(1)).constData(), &info) != 0 ||
            !S_ISDIR(info.st_mode))
            continue;
        const QStringList inside =
            QDir(holder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // A move leaves one copy there at most.
        if (inside.size() > 1)
            continue;
        for (const QString& file : inside) {
            const QByteArray path = QFile::encodeName(holder + file);
            if (::lstat(path.constData(), &info) == 0 && S_ISREG(info.st_mode))
                ::unlink(path.constData());
        }
        ::rmdir(QFile::encodeName(holder.chopped(1)).constData());
    }
}

QString ReceiveMountPoint(const QString& Folder)
{
    QString path = QDir::cleanPath(Folder);
    struct stat info;
    while (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        const QString parent = QFileInfo(path).path();
        if ((errno != ENOENT && errno != ENOTDIR) || parent == path)
            return {};
        path = parent;
    }
    return MountPointOf(path);
}

bool MakeFolderOnMount(const QString& Folder, const QString& MountPoint)
{
    QString path = QDir::cleanPath(Folder);
    QStringList missing;
    struct stat info;
    while (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        const QString parent = QFileInfo(path).path();
        if (errno != ENOENT || parent == path)
            return false;
        missing.prepend(path);
        path = parent;
    }
    if (!MountPoint.isEmpty() && MountPointOf(path) != MountPoint) {
        errno = ENODEV;
        return false;
    }
    for (const QString& folder : missing)
        if (::mkdir(QFile::encodeName(folder).constData(), 0777) != 0 && errno != EEXIST)
            return false;
    return true;
}
