/*
 * Runs nginx as a child process for the benchmark. The constructor checks the program, reads its
 * version from "nginx -v", takes a free loopback port, writes a one-worker configuration whose
 * paths all lie in `folder`, then starts nginx. It polls with test connections until nginx
 * accepts, and fails with the end of its error log if nginx exits or kStartLimit passes. The
 * destructor stops it; cpuSeconds, running and logTail all refer to the same process.
 */
#include "nginx_server.h"

#include "child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace bench {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStartPoll = std::chrono::milliseconds(20);

// Opens a TCP socket on construction and closes it at scope end; fd is negative when socket()
// failed.
struct Socket {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
};

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A port the kernel just handed out and nobody holds; nginx binds it next.
std::uint16_t freeLoopbackPort()
{
    // Port 0 lets the kernel pick; the socket closes on return, leaving the port free for nginx.
    Socket s;
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throwErrno("a free loopback port for nginx");
    return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port)
{
    Socket s;
    const sockaddr_in addr = loopback(port);
    return s.fd >= 0 && connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Paths go into the configuration between double quotes.
std::string quoted(const fs::path& path)
{
    const std::string text = path.string();
    // A quote, backslash or dollar sign would change how nginx reads the string, so such paths are
    // refused rather than escaped.
    if (text.find_first_of("\"\\$") != std::string::npos)
        throw BenchError("nginx cannot be configured for the path " + text);
    return '"' + text + '"';
}

void writeConfig(const fs::path& file, const fs::path& folder, const fs::path& webRoot, std::uint16_t port)
{
    std::ofstream out(file);
    // Without a daemon or master process, nginx stays the started process, so pid_ is the process
    // that serves and is measured.
    out << "daemon off;\n"
           "master_process off;\n"
           "worker_processes 1;\n"
        << "pid " << quoted(folder / "nginx.pid") << ";\n"
        << "error_log " << quoted(folder / "error.log") << ";\n"
        << "events { worker_connections 64; }\n"
           "http {\n"
           "    access_log off;\n"
           "    sendfile on;\n"
           "    tcp_nopush on;\n"
           "    default_type application/octet-stream;\n";
    // Temporary folders inside `folder` keep nginx away from its built-in paths.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        out << "    " << temp << "_temp_path " << quoted(folder / (std::string(temp) + "_temp")) << ";\n";
    out << "    server {\n"
        << "        listen 127.0.0.1:" << port << ";\n"
        << "        root " << quoted(webRoot) << ";\n"
        << "    }\n"
           "}\n";
    if (!out.flush())
        throw BenchError("cannot write " + file.string());
}

}  // namespace

NginxServer::NginxServer(const fs::path& program, const fs::path& webRoot, const fs::path& folder)
    : folder_(folder)
{
    if (access(program.c_str(), X_OK) != 0)
        throwErrno("nginx program " + program.string() + " (install nginx, or pass --nginx)");
    fs::create_directories(folder);
    const pid_t versionPid = startChild({program.string(), "-v"}, folder / "version.txt", folder / "version.txt");
    waitChild(versionPid, "nginx -v");
    version_ = fileTail(folder / "version.txt");
    // Keeps the text after the first ": ", or all of it when there is no colon; trailing newlines
    // are then dropped.
    version_ = version_.substr(version_.find(':') == std::string::npos ? 0 : version_.find(':') + 2);
    while (!version_.empty() && version_.back() == '\n')
        version_.pop_back();

    port_ = freeLoopbackPort();
    const fs::path config = folder / "nginx.conf";
    writeConfig(config, folder, fs::absolute(webRoot), port_);
    // -e: nginx opens its built-in error log before it reads the configuration.
    pid_ = startChild({program.string(), "-p", folder.string(), "-c", config.string(), "-e",
                       (folder / "error.log").string()},
                      folder / "stdout.log", folder / "error.log");
    const auto giveUp = std::chrono::steady_clock::now() + kStartLimit;
    // Polls every kStartPoll.
    while (!accepts(port_)) {
        if (!running() || std::chrono::steady_clock::now() > giveUp)
            throw BenchError("nginx did not start on 127.0.0.1:" + std::to_string(port_) + "; its log:\n" +
                             logTail());
        std::this_thread::sleep_for(kStartPoll);
    }
}

NginxServer::~NginxServer()
{
    stopChild(pid_);
}

double NginxServer::cpuSeconds() const
{
    return processCpuSeconds(pid_);
}

bool NginxServer::running() const
{
    int status = 0;
    // WNOHANG returns 0 while the child runs. Once it has exited, this call also reaps it, and
    // later calls no longer return 0.
    return waitpid(pid_, &status, WNOHANG) == 0;
}

std::string NginxServer::logTail() const
{
    return fileTail(folder_ / "error.log");
}

}  // namespace bench
