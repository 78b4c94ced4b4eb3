/*
 * Tests MultipartForm, which takes a multipart body through put() pieces and finish(). It keeps
 * plain values in memory under a byte budget and writes each file part to a PartFile, which stays
 * out of the upload folder until Store() names it there. With deferred writes, the caller takes
 * each put()'s file writes with TakeWrites(), runs them with RunWrites() and reports a failure
 * back through WriteFailed(). Budgets for value bytes and for descriptors can be shared between
 * forms, and the tests check that a destroyed form has given back what it held.
 */
#include "server/multipart_form.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "test_support.h"

using namespace server;
using namespace testsupport;

// LastPathComponent only cuts after the last slash or backslash: ".." and an empty name come back
// as they are, so "x/.." gives ".." and "dir/" gives nothing.
TEST(LastPathComponent, CutsAtSlashOrBackslash) {
  struct {
    const char* sent;
    const char* stored;
  } cases[] = {
      {"a.jpg", "a.jpg"},       {"dir/a.jpg", "a.jpg"},  {"C:\\x\\a.jpg", "a.jpg"},
      {"../../etc/passwd", "passwd"}, {"x/..", ".."},   {"dir/", ""},
      {"a\\b/c", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastPathComponent(c.sent), c.stored) << c.sent;
}

class MultipartFormTest : public testing::Test {
 protected:
  ScratchDir dir;
  std::string folder = dir / "ufiles/";
  void SetUp() override { MakeDirs(folder); }
  // Feed sends the whole body in one put() and calls finish() only if put() left no error, so the
  // code it returns is the first failure.
  std::error_code Feed(MultipartForm& form, const std::string& body) {
    std::error_code ec;
    form.put(body.data(), body.size(), ec);
    if (!ec) form.finish(ec);
    return ec;
  }
};

TEST_F(MultipartFormTest, ValuesInMemoryFilesInUnnamedFiles) {
  // The third argument is the folder for temporary files, here the scratch root, beside the upload
  // folder rather than in it.
  MultipartForm form(kBoundary, folder, dir.Path() + "/");
  std::string big = PatternBytes(1 << 20);
  // Values of one name keep every occurrence in order, and a file part with no content still
  // counts as a file.
  auto ec = Feed(form, MultipartBody({{"id", "", "a"}, {"ufiles", "x.bin", big}, {"id", "", "b"},
                                      {"ufiles", "empty.txt", ""}}));
  ASSERT_FALSE(ec) << form.ErrorText();
  EXPECT_EQ(form.Values().at("id"), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(form.Files().size(), 2u);
  EXPECT_EQ(form.Files()[0].fileName, "x.bin");
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{});  // nothing named yet
  ec = {};
  // Only Store() gives the file a name in the folder, and the name comes with the full megabyte.
  form.Files()[0].file.Store(folder, "x.bin", ec);
  EXPECT_TRUE(ReadFile(folder + "x.bin") == big);
}

TEST_F(MultipartFormTest, PlainValuesAreBounded) {
  MultipartForm form(kBoundary, folder, dir.Path() + "/");
  std::string head = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n";
  std::error_code ec;
  form.put(head.data(), head.size(), ec);
  std::string chunk(1 << 20, 'v');
  // The loop stops at the first error or once more than kMaxValueBytes has been sent; the part is
  // never closed, so the error comes from the size alone.
  for (size_t sent = 0; sent <= MultipartForm::kMaxValueBytes && !ec; sent += chunk.size())
    form.put(chunk.data(), chunk.size(), ec);
  EXPECT_EQ(ec, make_error_code(MultipartError::kMessageTooLarge));
  EXPECT_EQ(form.ErrorText(), "multipart: message too large");
}

TEST_F(MultipartFormTest, FilesDoNotCountAgainstTheMemoryBudget) {
  MultipartForm form(kBoundary, folder, dir.Path() + "/");
  // A file part 1000 bytes over the value budget passes, because its bytes go to a file.
  std::string big = PatternBytes(MultipartForm::kMaxValueBytes + 1000);
  EXPECT_FALSE(Feed(form, MultipartBody({{"ufiles", "big.bin", big}}))) << form.ErrorText();
}

TEST_F(MultipartFormTest, FailedBodyLeavesNoTemporaryFile) {
  {
    // Named temporary files show in the temp folder, which lets the test count them.
    MultipartForm form(kBoundary, folder, dir.Path() + "/", PartFile::Kind::kNamed);
    std::string body = MultipartBody({{"ufiles", "a.txt", "aaa"}, {"ufiles", "b.txt", "bbb"}});
    body.resize(body.size() - 20);  // cut before the end
    EXPECT_EQ(Feed(form, body), make_error_code(MultipartError::kUnexpectedEnd));
    EXPECT_EQ(ListDir(dir.Path()).size(), 3u);  // ufiles and two multipart- files while the form lives
  }
  // Destroying the form removed both temporary files, and nothing reached the upload folder.
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"ufiles"});
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{});
}

TEST_F(MultipartFormTest, CreateFailureNamesTheTarget) {
  // The target folder does not exist, so creating the file fails; the error text names the target
  // path with only the last part of the sent name.
  MultipartForm form(kBoundary, dir / "missing/", dir.Path() + "/");
  EXPECT_TRUE(Feed(form, MultipartBody({{"ufiles", "dir\\photo.jpg", "x"}})));
  EXPECT_EQ(form.ErrorText(), "open " + (dir / "missing/") + "photo.jpg: No such file or directory");
}

// The server runs a put()'s writes while it reads and parses the next piece
// into the other of two buffers, then reuses the first: what is stored must
// not depend on that, nor on where the pieces were cut.
TEST_F(MultipartFormTest, DeferredWritesStoreTheSameBytes) {
  const std::string big = PatternBytes(300000);
  // The last file holds CR LF and a dash, the bytes a delimiter starts with, so small pieces cut
  // inside them.
  const std::string body = MultipartBody({{"ufiles", "a.bin", big}, {"id", "", "7"}, {"ufiles", "b.bin", "\r\n-"}});
  // Pieces of 1 and 5 bytes cut every delimiter, and 65536 passes much of the first file in one
  // put().
  for (size_t piece : {1, 5, 70, 4096, 65536}) {
    SCOPED_TRACE(piece);
    MultipartForm form(kBoundary, folder, dir.Path() + "/");
    ASSERT_TRUE(form.AcceptDeferredWrites());
    std::string buffers[2] = {std::string(piece, '\0'), std::string(piece, '\0')};
    std::vector<DeferredWrite> waiting;  // the previous piece's writes
    std::error_code ec;
    auto runWaiting = [&] {
      const DeferredWrite* failed = RunWrites(waiting, ec);
      EXPECT_EQ(failed, nullptr) << ec.message();
      waiting.clear();
    };
    for (size_t at = 0, i = 0; at < body.size() && !ec; at += piece, ++i) {
      // Even pieces go to one buffer and odd pieces to the other, so a piece's writes run while
      // the next piece sits in the other buffer.
      std::string& buffer = buffers[i % 2];
      const size_t n = std::min(piece, body.size() - at);
      body.copy(buffer.data(), n, at);
      form.put(buffer.data(), n, ec);
      std::vector<DeferredWrite> writes = form.TakeWrites();
      // The previous piece's writes run only after this piece has been copied and parsed, as the
      // server does.
      runWaiting();
      // Any later write that still pointed into the reused buffer would store X bytes and fail the
      // comparison below.
      buffers[(i + 1) % 2].assign(piece, 'X');  // its writes are done: reused
      waiting = std::move(writes);
    }
    // The last piece's writes have no next piece to wait for and run here.
    runWaiting();
    if (!ec) form.finish(ec);
    ASSERT_FALSE(ec) << ec.message();
    // finish() leaves no writes behind, because put() already handed out every file byte.
    EXPECT_TRUE(form.TakeWrites().empty());
    ASSERT_EQ(form.Files().size(), 2u);
    for (FilePart& part : form.Files()) part.file.Store(folder, part.fileName, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(ReadFile(folder + "a.bin") == big);
    EXPECT_EQ(ReadFile(folder + "b.bin"), "\r\n-");
    EXPECT_EQ(form.Values().at("id"), std::vector<std::string>{"7"});
    // Clearing the folder lets each piece size store under the plain names again instead of
    // numbered copies.
    for (const std::string& name : ListDir(folder)) std::filesystem::remove(folder + name);
  }
}

TEST_F(MultipartFormTest, FailedDeferredWriteNamesTheFile) {
  MultipartForm form(kBoundary, folder, dir.Path() + "/");
  ASSERT_TRUE(form.AcceptDeferredWrites());
  const std::string body = MultipartBody({{"ufiles", "dir/x.bin", "data"}});
  std::error_code ec;
  form.put(body.data(), body.size(), ec);
  ASSERT_FALSE(ec);
  std::vector<DeferredWrite> writes = form.TakeWrites();
  ASSERT_FALSE(writes.empty());
  // A descriptor of -1 makes the write fail with a real system error.
  writes.front().fd = -1;
  const DeferredWrite* failed = RunWrites(writes, ec);
  ASSERT_EQ(failed, &writes.front());
  // WriteFailed turns the failed write into the form's error text, which names the target in the
  // upload folder with the sent name cut to "x.bin".
  form.WriteFailed(*failed, ec);
  EXPECT_EQ(form.ErrorText(), "write " + folder + "x.bin: " + ec.message());
}

TEST_F(MultipartFormTest, FilePartsAreCappedPlainValuesAreNot) {
  struct {
    size_t files;
    std::error_code ec;
  } cases[] = {
      {MultipartForm::kMaxFileParts, {}},
      {MultipartForm::kMaxFileParts + 1, make_error_code(MultipartError::kTooManyFiles)},
  };
  for (const auto& c : cases) {
    // Plain values before and after the files show that only file parts count toward
    // kMaxFileParts.
    std::vector<Part> parts{{"id", "", "a"}};
    for (size_t i = 0; i < c.files; ++i) parts.push_back({"ufiles", std::to_string(i) + ".txt", "x"});
    parts.push_back({"id", "", "b"});
    {
      MultipartForm form(kBoundary, folder, dir.Path() + "/", PartFile::Kind::kNamed);
      EXPECT_EQ(Feed(form, MultipartBody(parts)), c.ec) << c.files;
      if (c.ec) {
        EXPECT_EQ(form.ErrorText(), "multipart: too many files");
      }
    }
    // Whether or not the error came, destroying the form removed every temporary file, since
    // nothing was stored.
    EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"ufiles"}) << c.files;
  }
}

TEST_F(MultipartFormTest, PlainValuesShareOneBudgetAcrossForms) {
  // The first form's 2 MiB value leaves 1 MiB of the 3 MiB, too little for the second form's 2 MiB
  // while the first still lives.
  MemoryBudget budget(3 << 20);
  const std::string body = MultipartBody({{"v", "", std::string(2 << 20, 'v')}});
  {
    MultipartForm first(kBoundary, folder, dir.Path() + "/", PartFile::Kind::kUnnamed, budget);
    ASSERT_FALSE(Feed(first, body));
    MultipartForm second(kBoundary, folder, dir.Path() + "/", PartFile::Kind::kUnnamed, budget);
    EXPECT_EQ(Feed(second, body), make_error_code(MultipartError::kMessageTooLarge));
    EXPECT_EQ(second.ErrorText(), "multipart: message too large");
  }
  EXPECT_EQ(budget.Used(), 0u);  // both gave their bytes back
  // With the budget back at zero, a third form takes the same value again.
  MultipartForm third(kBoundary, folder, dir.Path() + "/", PartFile::Kind::kUnnamed, budget);
  EXPECT_FALSE(Feed(third, body)) << third.ErrorText();
}

// File parts share the descriptor budget between client addresses: one
// address holds at most its share (half of a small budget), and once three
// quarters are in use only addresses below their fair share of those take
// more, so the heaviest is refused first and a newcomer finds room. A part
// refused fails its request with the system's text; every descriptor comes back.
TEST_F(MultipartFormTest, FilePartsShareTheDescriptorBudgetBetweenAddresses) {
  DescriptorBudget budget(64);  // a share of 32; crowded from 48
  auto parts = [](size_t count) {
    std::vector<Part> list;
    for (size_t i = 0; i < count; ++i) list.push_back({"ufiles", std::to_string(i) + ".txt", "x"});
    return MultipartBody(list);
  };
  auto address = [](unsigned char last) {
    // The addresses differ only in their last byte.
    ClientAddress a;
    a.bytes[15] = last;
    return a;
  };
  auto form = [&](unsigned char client) {
    return std::make_unique<MultipartForm>(kBoundary, folder, dir.Path() + "/", PartFile::Kind::kUnnamed,
                                           SharedValueBudget(), budget, address(client));
  };
  const auto tooMany = std::make_error_code(std::errc::too_many_files_open);
  {
    auto alone = form(1);
    // With 33 parts against a share of 32, the first 32 files open and the 33rd, named 32.txt, is
    // refused.
    EXPECT_EQ(Feed(*alone, parts(33)), tooMany);
    EXPECT_EQ(alone->ErrorText(), "open " + folder + "32.txt: " + tooMany.message());
  }
  EXPECT_EQ(budget.Used(), 0u);
  {
    auto first = form(1);
    ASSERT_FALSE(Feed(*first, parts(24)));
    auto second = form(2);
    ASSERT_FALSE(Feed(*second, parts(24)));
    // Crowded: 24 is the fair share of two, though below the share.
    EXPECT_EQ(Feed(*form(1), parts(1)), tooMany);
    auto newcomer = form(3);
    // Address 3 holds nothing, below the fair share, so its 16 parts take the budget from 48 to
    // 64.
    EXPECT_FALSE(Feed(*newcomer, parts(16))) << newcomer->ErrorText();
    EXPECT_EQ(budget.Used(), 64u);
    // The budget is now full, so even the newcomer is refused.
    EXPECT_EQ(Feed(*form(3), parts(1)), tooMany);
    // The refused one-part form of address 1 gave back what it took, so address 1 still holds 24.
    EXPECT_EQ(budget.HeldBy(address(1)), 24u);
  }
  EXPECT_EQ(budget.Used(), 0u);
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"ufiles"});
}

// One address's share: a quarter of the budget, and one request of 1000
// parts where half the budget has room for it.
TEST(DescriptorBudget, ShareOfOneAddress) {
  struct {
    size_t limit, share;
  } cases[] = {{64, 32}, {256, 128}, {2048, 1000}, {4000, 1000}, {10000, 2500}, {262144, 65536}};
  // For 2048, a quarter is 512 but half is 1024, which has room for 1000, so the share is 1000;
  // for 10000, a quarter, 2500, is more than 1000.
  for (const auto& c : cases) EXPECT_EQ(DescriptorBudget::Share(c.limit), c.share) << c.limit;
}
