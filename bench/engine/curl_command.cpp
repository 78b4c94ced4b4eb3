/*
 * Runs the curl program as one child process per transfer, with its standard output and error sent
 * to files in the folder, and reads back the line that -w prints after the transfer as a Transfer.
 * The constructor checks that the program can be executed and records its name and version once.
 * get and postFile only add their own arguments and share run, which bounds the time, checks the
 * exit status and picks the byte count. Every transfer reuses the same file names in the folder,
 * so transfers through one CurlCommand overwrite each other's output and must run one after
 * another.
 */
#include "curl_command.h"

#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

// Upper bound for --max-time, applied even when the deadline leaves more time.
constexpr long kMaxTransferSeconds = 300;
constexpr std::size_t kReplyTextLimit = 4096;
// curl's own timing of the transfer, so starting the process does not count.
constexpr char kWriteOut[] = "%{http_code} %{size_download} %{size_upload} %{time_total}";

// Reads at most `limit` bytes and shrinks the string to what was actually read; a file that is
// missing or empty gives an empty string, because gcount is then 0.
std::string readText(const fs::path& file, std::size_t limit)
{
    std::ifstream in(file, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

CurlCommand::CurlCommand(const fs::path& program, const fs::path& folder) : program_(program), folder_(folder)
{
    // Fails early with a hint when the path is not executable, instead of failing at the first
    // transfer.
    if (access(program.c_str(), X_OK) != 0)
        throwErrno("curl program " + program.string() + " (install curl, or pass --curl)");
    fs::create_directories(folder);
    const pid_t pid = startChild({program.string(), "--version"}, folder / "version.txt", folder / "stderr.txt");
    waitChild(pid, "curl --version");
    // The first two words of the version output, the program name and its version number, become
    // version_.
    const std::string first = readText(folder / "version.txt", 200);
    std::istringstream words(first);
    std::string name, number;
    words >> name >> number;
    version_ = name + " " + number;
}

Transfer CurlCommand::run(std::vector<std::string> args, const std::string& url, Direction direction,
                         const Deadline& deadline)
{
    // The bound is whichever is smaller: 300 s or the seconds the deadline has left, so with 120 s
    // left curl gets --max-time 120.
    const long limit = std::min<long>(kMaxTransferSeconds, deadline.remaining().count());
    // -s hides the progress meter while -S still prints errors to stderr.txt, --noproxy "*"
    // ignores proxy settings from the environment, and -w writes the timing line to standard
    // output, which is write-out.txt.
    std::vector<std::string> argv = {program_.string(), "-s", "-S", "--noproxy", "*", "--max-time",
                                     std::to_string(limit), "-w", kWriteOut};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    const fs::path out = folder_ / "write-out.txt";
    const fs::path err = folder_ / "stderr.txt";
    const int status = waitChild(startChild(argv, out, err), "curl");
    // A non-zero exit or death by a signal throws with the end of curl's error output; -1 in the
    // message stands for a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw BenchError("curl " + url + " failed (exit status " +
                         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "): " + fileTail(err));

    Transfer t;
    std::uint64_t downloaded = 0, uploaded = 0;
    std::istringstream fields(readText(out, 200));
    // Fields are read in the order kWriteOut prints them: status code, bytes downloaded, bytes
    // uploaded, total seconds.
    if (!(fields >> t.status >> downloaded >> uploaded >> t.seconds))
        throw BenchError("curl " + url + ": unreadable -w output \"" + readText(out, 200) + "\"");
    // A download reports size_download and an upload size_upload, so bodyBytes is always the count
    // for the transfer's own direction.
    t.bodyBytes = direction == Direction::Download ? downloaded : uploaded;
    return t;
}

Transfer CurlCommand::get(const std::string& url, const Deadline& deadline)
{
    return run({"-o", "/dev/null"}, url, Direction::Download, deadline);
}

Transfer CurlCommand::postFile(const std::string& url, const std::string& field, const fs::path& file,
                               const std::string& fileName, const Deadline& deadline)
{
    // -F takes ";" and "," as separators inside its value.
    if (file.string().find_first_of(";,\"") != std::string::npos)
        throw BenchError("curl -F cannot name the file " + file.string());
    const fs::path reply = folder_ / "reply.txt";
    const fs::path headers = folder_ / "headers.txt";
    // -D saves the reply headers, filename= sets the name the server sees whatever the local path
    // is, and type= sets the part's content type.
    Transfer t = run({"-o", reply.string(), "-D", headers.string(), "-F",
                      field + "=@" + file.string() + ";filename=" + fileName + ";type=application/octet-stream"},
                     url, Direction::Upload, deadline);
    // Only the first 4096 bytes of the reply body are kept for comparison with the expected reply.
    t.replyText = readText(reply, kReplyTextLimit);
    // -D keeps interim replies too: "HTTP/1.1 100 Continue" before the final one.
    t.interimContinue = readText(headers, kReplyTextLimit).find(" 100 ") != std::string::npos;
    return t;
}

}  // namespace bench
