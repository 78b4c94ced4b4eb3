// Test entry of the file-system tests. The tests also start this same program
// as a mover:
//   --move SOURCE TARGET: MoveFileNoReplace, exit status 0 when it succeeded
//     (killed midway by the tests);
//   --move-upload SOURCE TARGET MOUNTPOINT [ERRNO]: MoveUpload, the outcome as
//     exit status; with ERRNO, every new file fails with it, as on a drive
//     that answers so whatever the name (exit status 99 where that fault
//     cannot be set up).
#include "FileMoveUnit.h"
#include "MountedImage.h"
#include "MoveWorkerUnit.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

QString SelfPath;

#if defined(__x86_64__)
constexpr unsigned NativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned NativeArch = 0;
#endif

// Every mknodat and openat(..., O_CREAT | O_EXCL) fails with Error: the ways
// a move makes its files; folders are still made.
bool FailNewFiles(int Error) {
  if (NativeArch == 0) return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NativeArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mknodat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(Error) & SECCOMP_RET_DATA)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The low half of the flags argument, little endian.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_CREAT | O_EXCL),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_CREAT | O_EXCL, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(Error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The drives mounted here stay in a mount namespace of this process. A
// namespace made elsewhere meanwhile (a browser's sandbox, a container)
// copies every mount in sight; its copy keeps a pulled drive's dead file
// system alive, and the kernel gives that one again when the image is
// mounted again. Done before any thread starts, so that all of them share it.
void KeepMountsHere() {
  if (::geteuid() != 0) return;  // no mounts at all then; the tests skip
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    std::fprintf(stderr, "warning: the drives' mounts are seen by the whole machine: %s\n", std::strerror(errno));
}

}  // namespace

QString TestProgram() { return SelfPath; }

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--move") == 0)
    return MoveFileNoReplace(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])) ? 0 : 1;
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--move-upload") == 0) {
    if (argc == 6 && !FailNewFiles(std::atoi(argv[5]))) return 99;
    return static_cast<int>(MoveUpload(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                                       QString::fromLocal8Bit(argv[4])));
  }
  SelfPath = QFile::symLinkTarget("/proc/self/exe");
  KeepMountsHere();
  // The move worker delivers its results through the event loop.
  QCoreApplication app(argc, argv);
  // A test that hands an upload's bytes through a FIFO learns by EPIPE that
  // the copy has stopped reading.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
