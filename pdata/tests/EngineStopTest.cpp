// The engine-stop tool must end exactly this user's engines started from
// <data folder>/Velmora/<name>, and leave every look-alike running.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every fake engine and every look-alike is a copy of, or a start of, this program; argument 60
// keeps it running for the test.
const fs::path kSleep = "/bin/sleep";

struct ScratchDir {
    fs::path path;
    ScratchDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/enginestop-XXXXXX";
        // mkdtemp replaces the XXXXXX in pattern's buffer in place and returns that buffer.
        path = mkdtemp(pattern.data());
    }
    // Removes the copied executables along with the folder.
    ~ScratchDir() { fs::remove_all(path); }
};

struct Launch {
    fs::path exe;
    // args[0] may differ from the executable's name, which lets a process pose as a look-alike by
    // name only.
    std::vector<std::string> args; // args[0] is argv[0]
    fs::path cwd = "/";
    bool ignoreTerm = false;
    uid_t asUser = 0; // 0: stay the calling user
};

// Started processes are our children; whatever a test leaves running is
// killed and reaped here.
class Processes {
public:
    // A pid is removed from running_ once exited reaps it, so only unreaped children are killed
    // here.
    ~Processes()
    {
        for (pid_t pid : running_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Returns once the process runs its program, so /proc shows its real
    // executable: exec closes the child's end of a close-on-exec pipe.
    pid_t start(const Launch& l)
    {
        // Opened before fork: a process of another user may not be able to
        // reach the file through the scratch folders, but can run it by fd.
        const int fd = open(l.exe.c_str(), O_RDONLY | O_CLOEXEC);
        // The read end sees end of file only when the child's write end closes, at a successful
        // exec or at the child's exit.
        int execed[2];
        if (pipe2(execed, O_CLOEXEC) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(execed[0]);
            std::vector<char*> argv;
            for (const std::string& a : l.args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (l.ignoreTerm)
                signal(SIGTERM, SIG_IGN); // survives exec
            if (chdir(l.cwd.c_str()) != 0)
                _exit(126);
            // The gid is changed first because the process can no longer change it once setuid
            // drops root. The same number serves as uid and gid.
            if (l.asUser && (setgid(l.asUser) != 0 || setuid(l.asUser) != 0))
                _exit(126);
            fexecve(fd, argv.data(), environ);
            // Exit 127 after a failed exec, 126 after a failed chdir or identity change; the pipe
            // still closes either way.
            _exit(127);
        }
        close(fd);
        close(execed[1]);
        char byte;
        // read returns 0 at end of file and is retried only when a signal interrupts it.
        while (read(execed[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(execed[0]);
        running_.push_back(pid);
        return pid;
    }

    // True once the process has exited; reaps it.
    bool exited(pid_t pid)
    {
        int status = 0;
        // WNOHANG gives 0 while the child still runs.
        if (waitpid(pid, &status, WNOHANG) != pid)
            return false;
        // Dropping the reaped pid keeps the destructor from signalling a pid the system may reuse.
        std::erase(running_, pid);
        return true;
    }

private:
    std::vector<pid_t> running_;
};

// Runs the tool with a chosen data folder and working directory. Returns its exit code, or -1 when
// a signal ended it.
int runEngineStop(const std::vector<std::string>& params, const fs::path& dataHome,
                  const fs::path& cwd = fs::path(ENGINE_STOP_PATH).parent_path())
{
    const pid_t pid = fork();
    if (pid == 0) {
        // argv[0] is the fixed name "EngineStop", followed by params.
        std::vector<char*> argv{const_cast<char*>("EngineStop")};
        for (const std::string& p : params)
            argv.push_back(const_cast<char*>(p.c_str()));
        argv.push_back(nullptr);
        // Set only in the forked child, so the test process's environment is unchanged.
        setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(ENGINE_STOP_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path installCopy(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

Launch sleeper(const fs::path& exe, std::string argv0 = "sleep")
{
    return {exe, {std::move(argv0), "60"}};
}

} // namespace

TEST(EngineStop, EndsOnlyThisUsersEnginesFromTheEngineFile)
{
    ScratchDir scratch;
    const fs::path data = scratch.path / "data";
    const fs::path engine = installCopy(kSleep, data / "Velmora" / "VelmoraEngine");
    const fs::path elsewhere = installCopy(kSleep, data / "Other" / "VelmoraEngine");
    const fs::path similar = installCopy(kSleep, data / "Velmora" / "VelmoraEngine2");

    Processes procs;
    // Both run the real engine path; the second ignores SIGTERM, so ending it needs SIGKILL.
    const pid_t targets[] = {
        procs.start(sleeper(engine)),
        procs.start({engine, {"sleep", "60"}, "/", /*ignoreTerm=*/true}), // needs SIGKILL
    };
    // Each decoy matches the engine in just one way: same file name in another folder, a longer
    // name, argv[0] only, or the engine path as argv[0].
    std::vector<pid_t> decoys = {
        procs.start(sleeper(elsewhere)),
        procs.start(sleeper(similar)),
        procs.start(sleeper(kSleep, "VelmoraEngine")),                 // name only
        procs.start(sleeper(kSleep, engine.string())),                 // path as its argv[0]
    };
    // Only root can start a process as another user; the mode change lets that user execute the
    // file.
    if (getuid() == 0) {
        fs::permissions(engine, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        // Same engine file, but owned by another user, so it must keep running.
        decoys.push_back(procs.start({engine, {"sleep", "60"}, "/", false, /*nobody*/ 65534}));
    }

    // Exit 0 once engines were ended.
    EXPECT_EQ(runEngineStop({"VelmoraEngine", "c"}, data), 0);
    for (pid_t pid : targets)
        EXPECT_TRUE(procs.exited(pid)) << "engine " << pid << " still runs";
    for (pid_t pid : decoys)
        EXPECT_FALSE(procs.exited(pid)) << "look-alike " << pid << " was ended";

    // With every target reaped, the tool finds nothing and exits 1.
    EXPECT_EQ(runEngineStop({"VelmoraEngine", "c"}, data), 1) << "nothing left to end";
}

TEST(EngineStop, EndsAnEngineWhoseFileWasReplacedWhileRunning)
{
    ScratchDir scratch;
    const fs::path data = scratch.path / "data";
    const fs::path engine = installCopy(kSleep, data / "Velmora" / "VelmoraEngine");
    Processes procs;
    const pid_t pid = procs.start(sleeper(engine));

    // A reinstall puts a new file in place; the running engine came from the old one.
    fs::remove(engine);
    installCopy(kSleep, engine);

    EXPECT_EQ(runEngineStop({"VelmoraEngine", "c"}, data), 0);
    EXPECT_TRUE(procs.exited(pid));
}

TEST(EngineStop, RefusesParametersThatNameAnotherFileOrMode)
{
    ScratchDir scratch;
    const fs::path data = scratch.path / "data";
    const fs::path engine = installCopy(kSleep, data / "Velmora" / "VelmoraEngine");
    Processes procs;
    const pid_t pid = procs.start(sleeper(engine));

    // Each case must exit 2 and leave the engine running. The cases are a missing or extra
    // parameter, an unknown mode, an empty name, a relative path and an absolute path.
    const std::vector<std::string> cases[] = {
        {},
        {"VelmoraEngine"},
        {"VelmoraEngine", "x"},
        {"VelmoraEngine", "c", "more"},
        {"", "c"},
        {"..", "c"},
        {"../Velmora/VelmoraEngine", "c"},
        {engine.string(), "c"},
    };
    for (const auto& params : cases) {
        // Brackets make empty parameters visible in the failure message.
        std::string shown;
        for (const auto& p : params)
            shown += "[" + p + "]";
        EXPECT_EQ(runEngineStop(params, data), 2) << shown;
    }
    EXPECT_FALSE(procs.exited(pid));
}

#ifdef ENGINE_PATH

namespace {

bool portAnswers(int port)
{
    // True only when a TCP connect to the loopback address succeeds.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

} // namespace

TEST(RealEngine, StopsTheRunningEngineAndFreesItsPort)
{
    // Checked first so that a listener already on the port cannot pass as the engine.
    ASSERT_FALSE(portAnswers(8016)) << "port 8016 is taken before the test";
    ScratchDir scratch;
    const fs::path data = scratch.path / "data";
    const fs::path base = data / "Velmora";
    const fs::path engine = installCopy(ENGINE_PATH, base / "VelmoraEngine");
    fs::create_directories(base / "wdoc" / "u" / "ufiles");
    const fs::path decoy = installCopy(kSleep, data / "Other" / "VelmoraEngine");

    Processes procs;
    // Starts the real engine from its own folder; ./wdoc resolves to the folder created above.
    const pid_t pid = procs.start({engine, {"VelmoraEngine", "abcdef", "./wdoc"}, base});
    const pid_t other = procs.start(sleeper(decoy));
    // Until the engine listens, however long that takes, unless it ends first.
    bool ended = false;
    // The assignment records whether the engine was reaped before it ever listened; the loop polls
    // every 10 ms.
    while (!portAnswers(8016) && !(ended = procs.exited(pid)))
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(ended) << "the engine ended before it listened";

    EXPECT_EQ(runEngineStop({"VelmoraEngine", "c"}, data), 0);
    EXPECT_TRUE(procs.exited(pid));
    // The port must be closed after the stop, not only the process gone.
    EXPECT_FALSE(portAnswers(8016));
    EXPECT_FALSE(procs.exited(other));
}

#endif
