/*
 * Tests FileServer, the handler that serves files and folders under a root, with byte ranges,
 * conditional requests, folder listings and an upload folder it refuses. Serve builds a Request
 * from a target, calls the server and turns the reply into status, headers and body. When the
 * reply is a file sent from its descriptor, Serve reads each range with pread and puts the literal
 * text around them, so the body is what a client would get. Put writes a file under the root with
 * a fixed modification time, which the tests compare against Last-Modified and the conditional
 * headers.
 */
#include "server/static_files.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "controllers/file.h"
#include "server/http_conditions.h"
#include "server/url_path.h"
#include "test_support.h"

using namespace server;
using namespace testsupport;

namespace {

constexpr std::time_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
const char* kMtimeText = "Sun, 06 Nov 1994 08:49:37 GMT";

struct Served {
  int status;
  Fields headers;
  std::string body;
};

Served Serve(const FileServer& server, const std::string& method, const std::string& target,
             std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  Request r;
  r.method = method;
  r.target = target;
  // A target the parser refuses fails the test here instead of being served.
  auto t = ParseTarget(target);
  EXPECT_TRUE(t) << target;
  r.path = t->path;
  r.rawQuery = t->rawQuery;
  for (auto [n, v] : headers) r.headers.Add(n, v);
  ResponseWriter w;
  server(w, r);
  Served s{w.Status(), w.HeaderFields(), w.Body()};
  if (FileReply* f = w.File()) {
    // Literal i comes before range i, and one more literal follows the last range, which carries
    // the multipart/byteranges part headers and closing line.
    for (size_t i = 0; i < f->ranges.size(); ++i) {
      const ByteRange& range = f->ranges[i];
      s.body += f->LiteralBefore(i);
      std::string bytes(range.length, '\0');
      EXPECT_EQ(::pread(f->file.Get(), bytes.data(), range.length, off_t(range.start)), ssize_t(range.length));
      s.body += bytes;
    }
    s.body += f->LiteralBefore(f->ranges.size());
    // The announced length must equal the bytes put together, literals included.
    EXPECT_EQ(f->ContentLength(), s.body.size());
  }
  return s;
}

class FileServerTest : public testing::Test {
 protected:
  ScratchDir dir;
  std::string root = dir / "wdoc";
  FileServer server{root};

  void Put(const std::string& rel, const std::string& content) {
    std::string path = root + "/" + rel;
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteFile(path, content);
    // The fixed time makes Last-Modified and the date comparisons exact.
    utimbuf times{kMtime, kMtime};
    ::utime(path.c_str(), &times);
  }

  void SetUp() override {
    Put("index.html", "<html>root</html>");
    Put("u/index.html", "<html>u</html>");
    Put("d/dfiles/five.txt", "01234");
    Put("d/dfiles/my photo.jpg", "JPEGDATA");
    Put("d/dfiles/noext", "\x89PNG\r\n\x1a\n....");
    Put("d/dfiles/long.dat", "0123456789abcdefghij");
    Put("listing/a&b.txt", "x");
    MakeDirs(root + "/listing/sub");
    // secret.txt lies beside the root, so reaching it would mean leaving the root.
    WriteFile(dir / "secret.txt", "outside the root");
  }
};

}  // namespace

TEST_F(FileServerTest, FilesFoldersAndRedirects) {
  // Redirects are relative: a folder without its slash goes to "u/" and keeps the query, an
  // index.html goes to "./", and a file with a trailing slash goes to "../five.txt". The file with
  // no extension is still served as image/png, so its type comes from its content. A path below a
  // file is 404.
  struct {
    const char* target;
    int status;
    const char* location;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", 200, "", "text/html; charset=utf-8", "<html>root</html>"},
      {"/u/", 200, "", "text/html; charset=utf-8", "<html>u</html>"},
      {"/u", 301, "u/", "", nullptr},
      {"/u?x=1", 301, "u/?x=1", "", nullptr},
      {"/u/index.html", 301, "./", "", nullptr},
      {"/index.html", 301, "./", "", nullptr},
      {"/d/dfiles/five.txt/", 301, "../five.txt", "", nullptr},
      {"/d/dfiles/my%20photo.jpg", 200, "", "image/jpeg", "JPEGDATA"},
      {"/d/dfiles/five.txt", 200, "", "text/plain; charset=utf-8", "01234"},
      {"/d/dfiles/noext", 200, "", "image/png", "\x89PNG\r\n\x1a\n...."},
      {"/missing.txt", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/d/dfiles/five.txt/x", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Served s = Serve(server, "GET", c.target);
    EXPECT_EQ(s.status, c.status) << c.target;
    EXPECT_EQ(s.headers.Get("Location"), c.location) << c.target;
    if (*c.type) {
      EXPECT_EQ(s.headers.Get("Content-Type"), c.type) << c.target;
    }
    if (c.body) {
      EXPECT_EQ(s.body, c.body) << c.target;
    }
  }
}

TEST_F(FileServerTest, NeverLeavesTheRoot) {
  // Dots and slashes spelled with percent escapes, backslashes and NUL bytes must not reach
  // secret.txt; a 301 is allowed because cleaning may redirect.
  for (const char* target :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2e%2e%2fsecret.txt",
        "/u/../../secret.txt", "/..\\secret.txt", "/..%5csecret.txt", "/u/..%5c..%5csecret.txt",
        "/%2e%2e%5csecret.txt", "/secret.txt%00", "/%00../secret.txt"}) {
    Served s = Serve(server, "GET", target);
    EXPECT_NE(s.body, "outside the root") << target;
    EXPECT_TRUE(s.status == 404 || s.status == 301) << target << " " << s.status;
  }
}

TEST_F(FileServerTest, ByteRanges) {
  Served one = Serve(server, "GET", "/d/dfiles/five.txt", {{"Range", "bytes=2-3"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.headers.Get("Content-Range"), "bytes 2-3/5");
  EXPECT_EQ(one.body, "23");

  Served first10 = Serve(server, "GET", "/d/dfiles/long.dat", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(first10.status, 206);
  EXPECT_EQ(first10.body, "0123456789");

  // A range starting at the length, 5 of 5 bytes, cannot be met, so the answer is 416 with "*" and
  // the length.
  Served none = Serve(server, "GET", "/d/dfiles/five.txt", {{"Range", "bytes=5-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.headers.Get("Content-Range"), "bytes */5");

  // A POST ignores the Range header and gets the whole file, still with Accept-Ranges.
  Served post = Serve(server, "POST", "/d/dfiles/five.txt", {{"Range", "bytes=2-3"}});
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "01234");
  EXPECT_EQ(post.headers.Get("Accept-Ranges"), "bytes");
}

TEST_F(FileServerTest, SeveralRangesAsMultipartByteranges) {
  // "3-" runs to the end and becomes 3-4. Each part carries its range and the file's type, and the
  // body ends with the closing delimiter.
  Served s = Serve(server, "GET", "/d/dfiles/five.txt", {{"Range", "bytes=0-0,3-"}});
  ASSERT_EQ(s.status, 206);
  std::string type(s.headers.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string b = type.substr(prefix.size());
  EXPECT_EQ(s.body, "--" + b + "\r\nContent-Range: bytes 0-0/5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n0" +
                        "\r\n--" + b + "\r\nContent-Range: bytes 3-4/5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n34" +
                        "\r\n--" + b + "--\r\n");
}

// A client that lists more ranges than the server takes gets the whole file.
TEST_F(FileServerTest, RangesOverTheLimitGetTheWholeFile) {
  const std::string content(1000, 'k');
  Put("d/dfiles/kilo.dat", content);
  // singleBytes(n) lists the ranges 0-0 up to (n-1)-(n-1), n one-byte ranges.
  auto singleBytes = [](size_t n) {
    std::string header = "bytes=0-0";
    for (size_t i = 1; i < n; ++i) header += "," + std::to_string(i) + "-" + std::to_string(i);
    return header;
  };
  Served within = Serve(server, "GET", "/d/dfiles/kilo.dat", {{"Range", singleBytes(kMaxRanges).c_str()}});
  EXPECT_EQ(within.status, 206);
  // kMaxRanges ranges are served in parts; with one more, the Range header is ignored.
  Served over = Serve(server, "GET", "/d/dfiles/kilo.dat", {{"Range", singleBytes(kMaxRanges + 1).c_str()}});
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body, content);
  EXPECT_EQ(over.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(over.headers.Has("Content-Range"));
}

TEST_F(FileServerTest, ConditionalRequests) {
  // An If-Modified-Since equal to the file's time gives 304, and one a second earlier gives 200.
  // An If-Unmodified-Since a second earlier gives 412. "*" matches the existing file for If-Match
  // and If-None-Match, and the tag abc does not match.
  struct {
    const char* method;
    std::pair<const char*, const char*> header;
    int status;
  } cases[] = {
      {"GET", {"If-Modified-Since", kMtimeText}, 304},
      {"HEAD", {"If-Modified-Since", kMtimeText}, 304},
      {"GET", {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}, 200},
      {"GET", {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}, 412},
      {"GET", {"If-Unmodified-Since", kMtimeText}, 200},
      {"GET", {"If-None-Match", "*"}, 304},
      {"GET", {"If-Match", "\"abc\""}, 412},
      {"GET", {"If-Match", "*"}, 200},
  };
  for (const auto& c : cases) {
    Served s = Serve(server, c.method, "/d/dfiles/five.txt", {c.header});
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.header.first << ": " << c.header.second;
    // Last-Modified comes with every answer, 304 and 412 included.
    EXPECT_EQ(s.headers.Get("Last-Modified"), kMtimeText);
  }
}

TEST_F(FileServerTest, IfRangeDecidesBetweenPartAndWhole) {
  Served same = Serve(server, "GET", "/d/dfiles/five.txt", {{"Range", "bytes=1-1"}, {"If-Range", kMtimeText}});
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(same.body, "1");
  // An If-Range date other than the file's time drops the range and sends all five bytes.
  Served changed = Serve(server, "GET", "/d/dfiles/five.txt",
                         {{"Range", "bytes=1-1"}, {"If-Range", "Mon, 07 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "01234");
}

TEST_F(FileServerTest, FolderWithoutIndexIsListed) {
  Served s = Serve(server, "GET", "/listing/");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Names are escaped for HTML, and folders end in a slash.
  EXPECT_EQ(s.body, "<pre>\n<a href=\"a&amp;b.txt\">a&amp;b.txt</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n");
}

TEST_F(FileServerTest, SpecialFilesAreNotServed) {
  // A FIFO under the root exists but is not a regular file, and it is answered 404.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  EXPECT_EQ(Serve(server, "GET", "/pipe").status, 404);
}

TEST(FileServer, EmptyRootIsTheWorkingFolder) {
  ScratchDir dir;
  WriteFile(dir / "here.txt", "in the working folder");
  ChangeDir cd(dir.Path());
  FileServer server("");
  EXPECT_EQ(Serve(server, "GET", "/here.txt").body, "in the working folder");
  // The path stays under the working folder, so /etc/passwd does not reach the system file.
  EXPECT_EQ(Serve(server, "GET", "/etc/passwd").status, 404);
}

TEST(FileServer, MissingRootAnswers404) {
  // A root that does not exist answers 404 for itself and for any path below it.
  FileServer server("/nonexistent-velmora-root");
  EXPECT_EQ(Serve(server, "GET", "/").status, 404);
  EXPECT_EQ(Serve(server, "GET", "/u/x.html").status, 404);
}

// The upload folder holds the phone's files until the desktop program moves
// them: nothing of it is served, however its path is spelled or the root given.
TEST(FileServer, UploadFolderIsNotServed) {
  ScratchDir dir;
  ChangeDir cd(dir.Path());
  const std::string uploads = controllers::kUploadFolder;
  MakeDirs(uploads + "sub");
  MakeDirs("wdoc/d/dfiles");
  WriteFile("wdoc/u/index.html", "<html>u</html>");
  WriteFile(uploads + "index.html", "<html>guard</html>");
  WriteFile(uploads + "IMG_1234.JPG", "the phone's photo");
  WriteFile(uploads + "sub/x.txt", "deeper");
  WriteFile("wdoc/d/dfiles/five.txt", "01234");
  // Symlinks under the root, one to a photo in the upload folder and one to the folder itself,
  // must be refused as well.
  ASSERT_EQ(::symlink("u/ufiles/IMG_1234.JPG", "wdoc/photo.jpg"), 0);
  ASSERT_EQ(::symlink("u/ufiles", "wdoc/up"), 0);

  const std::string notFound = "404 page not found\n";
  struct {
    const char* method;
    const char* target;
    std::pair<const char*, const char*> header;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/u/ufiles/IMG_1234.JPG", {}, 404, notFound.c_str()},
      {"HEAD", "/u/ufiles/IMG_1234.JPG", {}, 404, nullptr},
      {"GET", "/u/ufiles/IMG_1234.JPG", {"Range", "bytes=0-3"}, 404, notFound.c_str()},
      {"GET", "/u/ufiles/IMG_1234.JPG", {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}, 404, nullptr},
      {"GET", "/u/ufiles/IMG_1234.JPG/", {}, 404, nullptr},
      {"GET", "/u/ufiles%2FIMG_1234.JPG", {}, 404, nullptr},
      {"GET", "/u//ufiles/./IMG_1234.JPG", {}, 404, nullptr},
      {"GET", "/d/../u/ufiles/IMG_1234.JPG", {}, 404, nullptr},
      {"GET", "/photo.jpg", {}, 404, nullptr},
      {"GET", "/up/IMG_1234.JPG", {}, 404, nullptr},
      {"GET", "/u/ufiles/sub/x.txt", {}, 404, nullptr},
      {"GET", "/u/ufiles/sub", {}, 404, nullptr},
      {"GET", "/u/ufiles/sub/", {}, 404, nullptr},
      // Its index.html may be the phone's, and nothing is listed.
      {"GET", "/u/ufiles/", {}, 404, nullptr},
      {"GET", "/up/", {}, 404, nullptr},
      {"GET", "/u/ufiles", {}, 404, nullptr},
      {"GET", "/u/", {}, 200, "<html>u</html>"},
      {"GET", "/d/dfiles/five.txt", {}, 200, "01234"},
  };
  // Each of the four relative spellings of the root is also tried as an absolute path, and every
  // case must give the same answer for all eight.
  for (const char* root : {"wdoc", "./wdoc", "wdoc/", "./wdoc/../wdoc//"}) {
    for (const std::string& rootSpelling : {std::string(root), dir / root}) {
      FileServer server(rootSpelling, uploads);
      for (const auto& c : cases) {
        SCOPED_TRACE(rootSpelling + " " + c.method + " " + c.target);
        // A case with a header sends it; the others send no header.
        Served s = c.header.first ? Serve(server, c.method, c.target, {c.header}) : Serve(server, c.method, c.target);
        EXPECT_EQ(s.status, c.status);
        if (c.body) {
          EXPECT_EQ(s.body, c.body);
        }
      }
    }
  }
}
