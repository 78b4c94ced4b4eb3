/*
 * Runs the upload, status and action handlers in-process. Call builds a Request whose body comes
 * from a FakeBody, invokes the handler with a fresh ResponseWriter, and returns status, body,
 * headers and the stderr log with time stamps removed. UploadTest creates wdoc/u/ufiles in a
 * scratch folder and makes that the working directory, because the handler opens files under the
 * relative "./wdoc/u/ufiles/". The upload tests pin naming, numbering of taken names, logging and
 * failures, and the action tests pin which power requests end the process with status 1.
 */
#include "controllers/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "server/logger.h"
#include "test_support.h"

using namespace server;
using namespace testsupport;

namespace {

// Hands a fixed body to the sink in small pieces, as a socket would.
class FakeBody : public BodyStream {
 public:
  explicit FakeBody(std::string body) : body_(std::move(body)) {}
  // Puts the body in 1000-byte pieces, so 2500 bytes arrive as 1000, 1000 and 500. The first error
  // stops the loop, finish runs only if every put succeeded, and done always runs once with the
  // last error.
  void Read(BodySink& sink, Done done) override {
    std::error_code ec;
    for (size_t at = 0; at < body_.size() && !ec; at += 1000)
      sink.put(body_.data() + at, std::min<size_t>(1000, body_.size() - at), ec);
    if (!ec) sink.finish(ec);
    done(ec);
  }

 private:
  std::string body_;
};

struct Outcome {
  int status;
  std::string body;
  Fields headers;
  std::string log;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The path is always "/upload" whatever the handler. Content-Type is added only when non-empty, so
// a request without one can be tested, and the extra headers follow in order.
Outcome Call(Handler handler, const std::string& method, const std::string& query = "",
             const std::string& contentType = "", const std::string& body = "",
             bool loopback = true, const HeaderList& headers = {}) {
  FakeBody stream(body);
  Request r;
  r.method = method;
  r.path = "/upload";
  r.rawQuery = query;
  r.fromLoopback = loopback;
  if (!contentType.empty()) r.headers.Add("Content-Type", contentType);
  for (const auto& [name, value] : headers) r.headers.Add(name, value);
  // The stream lives on this frame; FakeBody delivers everything and calls done inside Read, so
  // the body is consumed before Call returns.
  r.body = &stream;
  ResponseWriter w;
  testing::internal::CaptureStderr();
  handler(w, r);
  std::string log = testing::internal::GetCapturedStderr();
  // Strip the time stamps: "yyyy/mm/dd hh:mm:ss " is 20 characters.
  std::string messages;
  // Each line is taken to start with a 20-character stamp and end in a newline. The stamp is cut
  // and the newline kept, and an empty log gives empty messages.
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    messages += log.substr(at + 20, end - at - 20) + "\n";
    at = end + 1;
  }
  return {w.Status(), w.Body(), w.HeaderFields(), messages};
}

Outcome Upload(const std::vector<Part>& parts, const std::string& query = "") {
  return Call(controllers::UploadFile, "POST", query, MultipartType(), MultipartBody(parts));
}

class UploadTest : public testing::Test {
 protected:
  ScratchDir dir;
  std::string folder = dir / "wdoc/u/ufiles/";
  // Kept in an optional so the directory change happens in SetUp, after the folders exist.
  std::optional<ChangeDir> cd;
  void SetUp() override {
    MakeDirs(folder);
    cd.emplace(dir.Path());
  }
  std::vector<std::string> Stored() { return ListDir(folder); }
};

}  // namespace

// Method names match exactly: only "GET" gets 200, and lowercase spellings get 405 like any other
// method. None of them logs, sends a Server header or stores the file its body carries.
TEST_F(UploadTest, MethodsOtherThanPost) {
  struct {
    const char* method;
    int status;
  } cases[] = {{"GET", 200}, {"HEAD", 405}, {"get", 405}, {"PUT", 405}, {"post", 405}, {"DELETE", 405}};
  for (const auto& c : cases) {
    Outcome o = Call(controllers::UploadFile, c.method, "", MultipartType(),
                     MultipartBody({{"ufiles", "a.txt", "x"}}));
    EXPECT_EQ(o.status, c.status) << c.method;
    EXPECT_EQ(o.body, "") << c.method;
    EXPECT_EQ(o.log, "") << c.method;
    EXPECT_FALSE(o.headers.Has("Server"));
  }
  EXPECT_EQ(Stored(), std::vector<std::string>{});
}

// Each ufiles part logs a marker, its name and the ids in brackets, with the query's id first and
// then each id part's. Parts under other field names are skipped, and a name without an extension
// is kept as sent.
TEST_F(UploadTest, StoresFilesInArrivalOrderAndLogsEach) {
  Outcome o = Upload({{"id", "", "form1"},
                      {"ufiles", "first.txt", "1"},
                      {"ufiles", "second.jpg", "22"},
                      {"other", "ignored.bin", "x"},
                      {"ufiles", "third", "333"}},
                     "id=q1");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "PC: File(s) Uploaded");
  EXPECT_EQ(o.log,
            "post received\n"
            "upload file\nfirst.txt\n[q1 form1]\n"
            "upload file\nsecond.jpg\n[q1 form1]\n"
            "upload file\nthird\n[q1 form1]\n");
  EXPECT_EQ(Stored(), (std::vector<std::string>{"first.txt", "second.jpg", "third"}));
  EXPECT_EQ(ReadFile(folder + "third"), "333");
}

TEST_F(UploadTest, NoFilesStillSucceeds) {
  // No parts, only an id, or a ufiles part with an empty file name all succeed with just the
  // opening log line, so an empty name is skipped rather than refused.
  for (const auto& parts : std::vector<std::vector<Part>>{{}, {{"id", "", "1"}}, {{"ufiles", "", ""}}}) {
    Outcome o = Upload(parts);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "PC: File(s) Uploaded");
    EXPECT_EQ(o.log, "post received\n");
  }
  EXPECT_EQ(Stored(), std::vector<std::string>{});
}

// Both '/' and '\\' count as separators. The name is cut after the last one, so every file lands
// in the upload folder.
TEST_F(UploadTest, NamesWithPathsKeepTheLastComponent) {
  Outcome o = Upload({{"ufiles", "../../escape.txt", "a"},
                      {"ufiles", "C:\\Users\\me\\win.txt", "b"},
                      {"ufiles", "/abs/path/x.txt", "c"}});
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"escape.txt", "win.txt", "x.txt"}));
  EXPECT_FALSE(Exists(dir / "escape.txt"));
  EXPECT_FALSE(Exists(dir / "wdoc/escape.txt"));
}

TEST_F(UploadTest, RefusedNameFailsButKeepsEarlierFiles) {
  struct {
    const char* sent;
    const char* stored;
  } cases[] = {{"..", ".."}, {"dir/..", ".."}, {".", "."}, {"trailing/", ""}, {"x\\..", ".."}};
  for (const auto& c : cases) {
    Outcome o = Upload({{"ufiles", "kept.txt", "k"}, {"ufiles", c.sent, "x"}, {"ufiles", "never.txt", "n"}});
    // A refused last component ("..", "." or the empty one left by "trailing/") fails the whole
    // request with a plain-text 500. Files stored before it stay, and later parts are neither
    // logged nor stored.
    EXPECT_EQ(o.status, 500) << c.sent;
    EXPECT_EQ(o.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(o.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(o.body, "open ./wdoc/u/ufiles/" + std::string(c.stored) + ": invalid file name\n") << c.sent;
    // Logged as far as it went: the refused part's name and ids, then nothing more.
    EXPECT_EQ(o.log, "post received\nupload file\nkept.txt\n[]\nupload file\n" + std::string(c.sent) + "\n[]\n");
  }
  // Each attempt kept its first file; the taken name got a number.
  EXPECT_EQ(Stored(), (std::vector<std::string>{"kept(1).txt", "kept(2).txt", "kept(3).txt", "kept(4).txt",
                                                "kept.txt"}));
}

// The name arrives percent-encoded in filename* and the id percent-encoded in the query. After
// decoding, their line breaks are logged as the escapes \n and \r\n, so neither can begin a line
// that looks stamped.
TEST_F(UploadTest, NamesAndIdsCannotForgeLogLines) {
  std::string body = "--" + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"ufiles\"; "
                     "filename*=UTF-8''a.txt%0A2026/01/01%2000:00:00%20FORGED\r\n\r\nx\r\n--" +
                     kBoundary + "--\r\n";
  Outcome o = Call(controllers::UploadFile, "POST", "id=1%0D%0A2026/01/01%2000:00:00%20FORGED", MultipartType(), body);
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.log,
            "post received\nupload file\n"
            "a.txt\\n2026/01/01 00:00:00 FORGED\n"
            "[1\\r\\n2026/01/01 00:00:00 FORGED]\n");
}

// The name and the id list are logged for every part: a long id, sent once,
// must not be written out again for each of many parts.
TEST_F(UploadTest, LongIdsAndNamesAreLoggedShort) {
  constexpr size_t kParts = 100;
  // 16 KiB of a control byte, which the log writes as escapes.
  const std::string longId(16 << 10, '\x01');
  const std::string longPath = std::string(8000, 'd') + "/deep.txt";
  std::vector<Part> parts = {{"id", "", longId}, {"id", "", "2"}};
  for (size_t i = 0; i < kParts; ++i) parts.push_back({"ufiles", "p" + std::to_string(i), ""});
  parts.push_back({"ufiles", longPath, "x"});
  Outcome o = Upload(parts);
  EXPECT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(Stored().size(), kParts + 1);
  EXPECT_EQ(ReadFile(folder + "deep.txt"), "x");

  std::vector<std::string> lines;
  for (size_t at = 0, end; at < o.log.size(); at = end + 1) {
    end = o.log.find('\n', at);
    lines.push_back(o.log.substr(at, end - at));
  }
  // One opening line plus three per file part: 1 + 3 × 101 = 304.
  ASSERT_EQ(lines.size(), 1 + 3 * (kParts + 1));
  // Entries 0 to 3 are the opening line, the first part's marker, its name "p0" and its id list.
  const std::string idList = lines[3];
  EXPECT_TRUE(idList.starts_with("[\\x01\\x01")) << idList.substr(0, 20);
  // The long id is cut and followed by its dropped byte count, and the short id "2" follows in
  // full.
  EXPECT_TRUE(idList.ends_with(" bytes) 2]")) << idList;
  EXPECT_LE(idList.size(), kLogValueBytes + 64);
  EXPECT_EQ(lines[2], "p0");
  // Entry 3 × 100 + 2 is the last part's name. The long path is logged as sent, cut to
  // kLogValueBytes with the rest counted, although the file is stored as deep.txt.
  const std::string& name = lines[3 * kParts + 2];
  EXPECT_EQ(name, std::string(kLogValueBytes, 'd') + "...(+" + std::to_string(longPath.size() - kLogValueBytes) +
                      " bytes)");
  EXPECT_EQ(lines.back(), idList);
  EXPECT_LE(o.log.size(), (kParts + 1) * (kLogValueBytes + 128));
}

// Existing files are never replaced; a taken name gets the first free number before its extension.
// So A goes to image(1).jpg, B to image(2).jpg, and C to index(1).html beside the existing
// index.html.
TEST_F(UploadTest, TakenNamesGetANumberAndNothingIsOverwritten) {
  WriteFile(folder + "index.html", "guard");
  WriteFile(folder + "image.jpg", "earlier upload");
  Outcome o = Upload({{"ufiles", "image.jpg", "A"}, {"ufiles", "image.jpg", "B"}, {"ufiles", "index.html", "C"}});
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(ReadFile(folder + "image.jpg"), "earlier upload");
  EXPECT_EQ(ReadFile(folder + "image(1).jpg"), "A");
  EXPECT_EQ(ReadFile(folder + "image(2).jpg"), "B");
  EXPECT_EQ(ReadFile(folder + "index.html"), "guard");
  EXPECT_EQ(ReadFile(folder + "index(1).html"), "C");
}

// A name as long as the file system allows is numbered too, within its limit.
TEST_F(UploadTest, NamesAtTheLengthLimitAreNumbered) {
  // The longest name, in bytes, that the folder's file system accepts.
  const size_t max = static_cast<size_t>(::pathconf(folder.c_str(), _PC_NAME_MAX));
  std::string accents;  // "é", two bytes each
  for (size_t i = 0; i < (max - 5) / 2; ++i) accents += "\xc3\xa9";
  const std::string plain = std::string(max - 4, 'n') + ".jpg";
  // Plain letters fill the name up to max bytes; with a limit of 255 that is 255 − 4 − 250 = 1.
  const size_t ascii = max - 4 - accents.size();
  const std::string utf8 = std::string(ascii, 'a') + accents + ".png";
  // With 255 this is 248. For the accented name, room − (room − ascii) % 2 drops a byte when the
  // cut would split a character: 248 − 247 % 2 = 247, which is one 'a' and 123 whole accents.
  const size_t room = max - 7;  // for the stem beside "(1)" and the extension
  // The part after the dot fills almost the whole name, so the numbered form cuts the full name to
  // max − 3 bytes and appends "(1)" with no extension kept.
  const std::string longExtension = "x." + std::string(max - 2, 'e');
  // The second copy of each gets "(1)"; whatever the stem loses, it loses whole characters.
  struct {
    std::string name;
    std::string numbered;
  } cases[] = {
      {plain, std::string(room, 'n') + "(1).jpg"},
      {utf8, utf8.substr(0, room - (room - ascii) % 2) + "(1).png"},
      {longExtension, longExtension.substr(0, max - 3) + "(1)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.name.size(), max);
    Outcome o = Upload({{"ufiles", c.name, "first"}, {"ufiles", c.name, "second"}});
    EXPECT_EQ(o.status, 200) << o.body;
    EXPECT_EQ(ReadFile(folder + c.name), "first");
    EXPECT_EQ(ReadFile(folder + c.numbered), "second") << c.numbered;
  }
  EXPECT_EQ(Stored().size(), 6u);
}

// Numbering follows what the folder holds. Across requests it skips numbers already taken, even by
// a file the handler did not write, and it starts again at the plain name once the folder is
// emptied.
TEST_F(UploadTest, OneNameAcrossRequestsNumbersOnAndStartsOverOnceMovedAway) {
  EXPECT_EQ(Upload({{"ufiles", "image.jpg", "1"}, {"ufiles", "image.jpg", "2"}}).status, 200);
  WriteFile(folder + "image(2).jpg", "not ours");
  // image.jpg and image(1).jpg exist and image(2).jpg was written by hand, so "3" goes to
  // image(3).jpg and "4" to image(4).jpg.
  EXPECT_EQ(Upload({{"ufiles", "image.jpg", "3"}, {"ufiles", "b.jpg", "b"}, {"ufiles", "image.jpg", "4"}}).status, 200);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"b.jpg", "image(1).jpg", "image(2).jpg", "image(3).jpg",
                                                "image(4).jpg", "image.jpg"}));
  EXPECT_EQ(ReadFile(folder + "image.jpg") + ReadFile(folder + "image(1).jpg") + ReadFile(folder + "image(3).jpg") +
                ReadFile(folder + "image(4).jpg"),
            "1234");
  EXPECT_EQ(ReadFile(folder + "image(2).jpg"), "not ours");
  // The desktop program moves every upload out of the folder.
  std::filesystem::remove_all(folder);
  MakeDirs(folder);
  EXPECT_EQ(Upload({{"ufiles", "image.jpg", "5"}, {"ufiles", "image.jpg", "6"}}).status, 200);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"image(1).jpg", "image.jpg"}));
}

// Each body fails before any part is logged, so only the opening line appears, and the error text
// plus a newline becomes the 500 body.
TEST_F(UploadTest, ReaderErrorsAnswer500WithTheirText) {
  struct {
    const char* contentType;
    std::string body;
    const char* text;
  } cases[] = {
      {"application/x-www-form-urlencoded", "a=1", "request Content-Type isn't multipart/form-data\n"},
      {"", "", "request Content-Type isn't multipart/form-data\n"},
      {"multipart/form-data", "x", "no multipart boundary param in Content-Type\n"},
      {"multipart/form-data; boundary=zz", MultipartBody({{"ufiles", "a.txt", "x"}}),
       "multipart: unexpected end of body\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Call(controllers::UploadFile, "POST", "", c.contentType, c.body);
    EXPECT_EQ(o.status, 500) << c.contentType;
    EXPECT_EQ(o.body, c.text) << c.contentType;
    EXPECT_EQ(o.log, "post received\n");
  }
  EXPECT_EQ(Stored(), std::vector<std::string>{});
}

// The second part loses its last 100 bytes. Nothing is stored, not even the complete first part,
// and no leftover file appears anywhere in the scratch folder.
TEST_F(UploadTest, TruncatedBodyStoresNothing) {
  std::string body = MultipartBody({{"ufiles", "a.txt", "complete"}, {"ufiles", "b.txt", PatternBytes(5000)}});
  body.resize(body.size() - 100);
  Outcome o = Call(controllers::UploadFile, "POST", "", MultipartType(), body);
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(Stored(), std::vector<std::string>{});
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"wdoc"});
}

// The handler does not create a missing upload folder; the open error's text is the system's.
TEST_F(UploadTest, MissingUploadFolderIsReported) {
  std::filesystem::remove_all(folder);
  Outcome o = Upload({{"ufiles", "a.txt", "x"}});
  EXPECT_EQ(o.status, 500);
  EXPECT_EQ(o.body, "open ./wdoc/u/ufiles/a.txt: No such file or directory\n");
}

// Any method, even a made-up one, gets the same fixed reply with its Server and open CORS headers,
// and nothing is logged.
TEST(StatusFile, AnyMethodSameReply) {
  for (const char* method : {"GET", "POST", "HEAD", "OPTIONS", "x"}) {
    Outcome o = Call(controllers::StatusFile, method);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "VelmoraHQ_Status_OK");
    EXPECT_EQ(o.headers.Get("Server"), "VelmoraHQ VelmoraEngine");
    EXPECT_EQ(o.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(o.log, "");
  }
}

// Without an accepted power field the handler only answers "action-". A field named "powerx" or a
// value "power" does not count.
TEST(ActionFile, WithoutPowerRepliesAction) {
  const std::string oversized = "power=1&" + std::string(1 << 20, 'x');
  struct {
    const char* method;
    const char* query;
    const char* type;
    const char* body;
  } cases[] = {
      {"GET", "", "", ""},
      {"GET", "powerx=1&x=power", "", ""},
      // A power field inside a multipart body is not looked at.
      {"POST", "", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"power\"\r\n\r\n1\r\n--b--"},
      // Only POST, PUT and PATCH bodies are read.
      {"GET", "", "application/x-www-form-urlencoded", "power=1"},
      // A body far beyond one short field is not kept, so nothing of it counts.
      {"POST", "", "application/x-www-form-urlencoded", oversized.c_str()},
  };
  for (const auto& c : cases) {
    Outcome o = Call(controllers::ActionFile, c.method, c.query, c.type, c.body);
    EXPECT_EQ(o.status, 200) << c.query;
    EXPECT_EQ(o.body, "action-") << c.query;
    EXPECT_EQ(o.log, "");
  }
}

// From a peer that is not loopback, a power field in the query or a form body is ignored and the
// process lives on.
TEST(ActionFile, PowerFromAnotherHostIsRefused) {
  Outcome o = Call(controllers::ActionFile, "GET", "power=1", "", "", /*loopback=*/false);
  EXPECT_EQ(o.body, "action-");
  o = Call(controllers::ActionFile, "POST", "", "application/x-www-form-urlencoded", "power=", false);
  EXPECT_EQ(o.body, "action-");
}

// Any page open in the PC's browser reaches loopback too (an <img>, a fetch,
// a form): the browser's marks tell it from the user's own request.
TEST(ActionFile, PowerFromAWebPageOnThePcIsRefused) {
  // Any Origin header refuses, even "null" or empty. So does any Sec-Fetch-Site other than "none",
  // whatever the header name's case, and "none" together with an Origin.
  const HeaderList cases[] = {
      {{"Origin", "http://evil.example"}},
      {{"Origin", "null"}},
      {{"Origin", ""}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Sec-Fetch-Site", "same-site"}},
      {{"sec-fetch-site", "same-origin"}},
      {{"Sec-Fetch-Site", "none"}, {"Origin", "http://127.0.0.1:8016"}},
  };
  for (const auto& headers : cases) {
    Outcome o = Call(controllers::ActionFile, "GET", "power=1", "", "", true, headers);
    EXPECT_EQ(o.status, 200) << headers.front().first << ": " << headers.front().second;
    EXPECT_EQ(o.body, "action-") << headers.front().first << ": " << headers.front().second;
    o = Call(controllers::ActionFile, "POST", "", "application/x-www-form-urlencoded", "power=", true, headers);
    EXPECT_EQ(o.body, "action-") << headers.front().first << ": " << headers.front().second;
  }
}

TEST(ActionFileDeathTest, PowerFromThePcEndsTheProcess) {
  // The threadsafe style runs each death check in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Call(controllers::ActionFile, "GET", "power"), testing::ExitedWithCode(1), "");
  // The field's presence is enough: bare, empty or "off" all end the process, and a charset
  // parameter on the form type still lets the body be read.
  EXPECT_EXIT(Call(controllers::ActionFile, "GET", "power=&x=1"), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Call(controllers::ActionFile, "PUT", "", "application/x-www-form-urlencoded; charset=utf-8", "power=off"),
              testing::ExitedWithCode(1), "");
  // A request the user typed into the address bar carries "none".
  EXPECT_EXIT(Call(controllers::ActionFile, "GET", "power", "", "", true, {{"Sec-Fetch-Site", "none"}}),
              testing::ExitedWithCode(1), "");
}
