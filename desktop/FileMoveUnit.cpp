#include "FileMoveUnit.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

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

// Why writing to Out failed. fusefat answers EPERM when it is full: a drive
// that has no room left at that moment is taken as full.
int WriteFailure(int Out, int Error)
{
    struct statvfs fs;
    if (Error != EPERM || ::fstatvfs(Out, &fs) != 0)
        return Error;
    const bool full = fs.f_blocks != 0 ? fs.f_bavail == 0 : fs.f_files != 0 && fs.f_ffree == 0;
    return full ? ENOSPC : Error;
}

// Makes the folder's new entry last through a crash. A file system that
// cannot sync a folder has nothing more to write.
bool SyncFolder(const QString& Folder)
{
    TFd folder(::open(QFile::encodeName(Folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.Fd >= 0 && (::fsync(folder.Fd) == 0 || IsNotSupported(errno));
}

// Makes the folder of a copy in progress in Folder: the temp prefix and six
// letters or digits, as mkdtemp makes them. Its name, empty on failure.
QByteArray MakeCopyHolder(int Folder)
{
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray name(MoveTempPrefix);
        for (int i = 0; i < 6; ++i)
            name += Letters[QRandomGenerator::global()->bounded(int(sizeof Letters) - 1)];
        if (::mkdirat(Folder, name.constData(), 0700) == 0)
            return name;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

// Why a file of Name could not be made in the empty folder Holder just made,
// where ENOENT or EPERM is how exfat-fuse and fusefat refuse a name, and how
// a failing drive may answer any name. A plain name tells the two apart:
// EINVAL when it can be made there, else the drive's answer for it (EIO where
// that is ENOENT or EPERM again).
int NameOrDriveFailure(int Holder, const QByteArray& Name)
{
    const char* plain = Name == "a" ? "b" : "a";
    // Made without opening it where the drive can: a FUSE drive may be told
    // of a close only after the removal that follows it, and then keeps the
    // file under a hidden name, which keeps the folder.
    if (::mknodat(Holder, plain, S_IFREG | 0600, 0) != 0) {
        const int made = ::openat(Holder, plain, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made < 0)
            return errno == ENOENT || errno == EPERM ? EIO : errno;
        ::close(made);
    }
    ::unlinkat(Holder, plain, 0);
    return EINVAL;
}

// Removes a folder of the temp prefix that a move made, with the one copy it
// may hold. False only while it is there and cannot be removed; a folder that
// holds more than a move leaves is never a move's, and stays.
bool RemoveCopyHolder(const QString& Holder)
{
    const QByteArray path = QFile::encodeName(Holder);
    struct stat info {};
    // Never a link to a folder.
    if (::lstat(path.constData(), &info) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return true;
    const QStringList inside =
        QDir(Holder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (inside.size() > 1)
        return true;
    for (const QString& file : inside) {
        const QByteArray copy = path + '/' + QFile::encodeName(file);
        if (::lstat(copy.constData(), &info) == 0 && S_ISREG(info.st_mode))
            ::unlink(copy.constData());
    }
    return ::rmdir(path.constData()) == 0 || errno == ENOENT;
}

// Copies Source to Target on another file system. The copy is made under
// Target's own name in a folder of the temp prefix beside it, so a name that
// the target refuses is refused before a byte is copied (FAT and exFAT refuse
// it only when a file is given the name). The copy takes Target's name only
// once it is whole on the disk, and never replaces a file.
// The copy and its folder are reached through descriptors: a drive unmounted
// lazily during the copy goes on taking it to its end, and has it removed at
// once when the move then fails. Where the drive does not let it be removed,
// LeftCopy gets the folder's path.
bool CopyWholeNoReplace(const char* Source, const QString& Target, QString* LeftCopy)
{
    TFd in(::open(Source, O_RDONLY | O_CLOEXEC));
    struct stat source;
    if (in.Fd < 0 || ::fstat(in.Fd, &source) != 0)
        return false;
    const QFileInfo target(Target);
    TFd folder(::open(QFile::encodeName(target.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Fd < 0)
        return false;
    const QByteArray holderName = MakeCopyHolder(folder.Fd);
    if (holderName.isEmpty())
        return false;
    const QString holderPath = target.path() + u'/' + QFile::decodeName(holderName);
    const QByteArray name = QFile::encodeName(target.fileName());
    TFd holder(::openat(folder.Fd, holderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    TFd out(-1);
    // Undoes the copy without changing errno, which tells the cause. Closed
    // first: a FUSE file system keeps an open file that is removed under
    // another name in its folder.
    const auto fail = [&] {
        const int error = errno;
        if (out.Fd >= 0)
            ::close(out.Release());
        if (holder.Fd >= 0)
            ::unlinkat(holder.Fd, name.constData(), 0);
        if (::unlinkat(folder.Fd, holderName.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT && LeftCopy)
            *LeftCopy = holderPath;
        errno = error;
        return false;
    };
    if (holder.Fd < 0)
        return fail();
    out.Fd = ::openat(holder.Fd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.Fd < 0) {
        if (errno == ENOENT || errno == EPERM)
            errno = NameOrDriveFailure(holder.Fd, name);
        return fail();
    }
    if (!CopyData(in.Fd, out.Fd)) {
        errno = WriteFailure(out.Fd, errno);
        return fail();
    }
    // Kept where the file system holds them (FAT has no permission bits); a
    // file system that cannot keep them still gets the file.
    ::fchmod(out.Fd, source.st_mode & 0777);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(out.Fd, times);
    if (::fsync(out.Fd) != 0) {
        errno = WriteFailure(out.Fd, errno);
        return fail();
    }
    if (::close(out.Release()) != 0)
        return fail();
    // By path: the copy takes its name only where the receive folder is now,
    // not on a drive that has left it.
    const QByteArray copy = QFile::encodeName(holderPath) + '/' + name;
    if (!RenameNoReplace(copy.constData(), QFile::encodeName(Target).constData()))
        return fail();
    if (::unlinkat(folder.Fd, holderName.constData(), AT_REMOVEDIR) != 0 && LeftCopy)
        *LeftCopy = holderPath;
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

bool MoveFileNoReplace(const QString& Source, const QString& Target, QString* LeftCopy)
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
    if (!CopyWholeNoReplace(from.constData(), Target, LeftCopy))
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
    // mkdtemp's six characters after the prefix.
    for (const QString& name : holders)
        if (name.size() == prefix.size() + 6)
            RemoveCopyHolder(Folder + name);
}

bool RemoveLeftCopy(const QString& Holder, const QString& MountPoint)
{
    // Until the drive is back, the path may lead onto the disk below it.
    if (!MountPoint.isEmpty() && ReceiveMountPoint(QFileInfo(Holder).path()) != MountPoint)
        return false;
    return RemoveCopyHolder(Holder);
}

TFreeSpace FreeSpaceOf(const QString& Folder)
{
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(Folder).constData(), &fs) != 0)
        return {};
    const bool figure = fs.f_blocks != 0 && fs.f_frsize != 0;
    return {figure, figure ? std::uint64_t(fs.f_bavail) * fs.f_frsize : 0, std::uint64_t(fs.f_ffree)};
}

bool HasMoreRoom(const TFreeSpace& Before, const TFreeSpace& Now)
{
    if (Before.Figure != Now.Figure)
        return true;
    return Before.Figure ? Now.Bytes > Before.Bytes : Now.FreeEntries > Before.FreeEntries;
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
