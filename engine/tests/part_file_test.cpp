/*
 * Tests PartFile, the temporary file a file part is written to, and NumberedName, which builds the
 * numbered names that Store() falls back on. Create() opens the file in the temp folder, Write()
 * fills it, and Store() gives it a name in the folder that no other file or folder holds, keeps
 * what is there and returns the name chosen. The tests show that without Store() nothing stays
 * behind, and that a stored file stays locked until its PartFile is gone. Most tests run once for
 * each Kind.
 */
#include "server/part_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <thread>

#include "test_support.h"

using server::PartFile;
using namespace testsupport;

namespace {

// The desktop program's in-use test: an exclusive, non-blocking flock.
bool InUse(const std::string& path) {
  // A file that cannot be opened counts as not in use.
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  // Only a refusal because someone else holds the lock means busy; other flock errors count as
  // free.
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

// Written creates a temporary file of the given kind and writes the content, checking each step.
PartFile Written(const std::string& folder, const std::string& temp, const std::string& content,
                 PartFile::Kind kind = PartFile::Kind::kUnnamed) {
  std::error_code ec;
  PartFile f = PartFile::Create(folder, temp, ec, kind);
  EXPECT_FALSE(ec) << ec.message();
  f.Write(content.data(), content.size(), ec);
  EXPECT_FALSE(ec) << ec.message();
  return f;
}

}  // namespace

TEST(NumberedName, NumberGoesBeforeTheExtension) {
  // The number goes before the last dot, even a leading one, so ".profile" gives "(1).profile",
  // and n of 0 keeps the name.
  struct {
    const char* name;
    unsigned n;
    const char* out;
  } cases[] = {
      {"image.jpg", 0, "image.jpg"},   {"image.jpg", 1, "image(1).jpg"},
      {"image.jpg", 12, "image(12).jpg"}, {"README", 1, "README(1)"},
      {"a.tar.gz", 1, "a.tar(1).gz"},  {".profile", 1, "(1).profile"},
      {"name.", 2, "name(2)."},
  };
  for (const auto& c : cases) EXPECT_EQ(server::NumberedName(c.name, c.n), c.out) << c.name;
}

// The number always fits the file system's limit: the stem gives way, on a
// UTF-8 character boundary; an extension too long to keep counts as stem.
TEST(NumberedName, StemGivesWayToTheNumberAtTheLengthLimit) {
  // With 12 bytes, "(1).jpg" leaves 5 bytes of stem and "(12).jpg" leaves 4. In "ab" followed by
  // two two-byte characters, a limit of 10 leaves 3 stem bytes, which would split a character, so
  // only "ab" stays; 11 keeps one whole character.
  struct {
    const char* name;
    unsigned n;
    // ".bcdefghijk" with "(1)" and one stem byte comes to 15, over 12, so the whole name counts as
    // stem and is cut to 9 bytes before "(1)"; ".profile" at 10 becomes ".profil(1)" the same way.
    size_t maxBytes;
    const char* out;
  } cases[] = {
      {"abcdefgh.jpg", 1, 12, "abcde(1).jpg"},
      {"abcdefgh.jpg", 12, 12, "abcd(12).jpg"},
      {"abcdefgh.jpg", 1, 15, "abcdefgh(1).jpg"},
      {"ab\xc3\xa9\xc3\xa9.jpg", 1, 10, "ab(1).jpg"},
      {"ab\xc3\xa9\xc3\xa9.jpg", 1, 11, "ab\xc3\xa9(1).jpg"},
      {"a.bcdefghijk", 1, 12, "a.bcdefgh(1)"},
      {"abcdefghijkl", 100, 12, "abcdefg(100)"},
      {".profile", 1, 10, ".profil(1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::NumberedName(c.name, c.n, c.maxBytes), c.out) << c.name;
}

class PartFileTest : public testing::TestWithParam<PartFile::Kind> {
 protected:
  ScratchDir dir;
  std::string folder = dir / "ufiles/";
  // Temporary files go in the scratch root, beside the upload folder rather than in it.
  std::string temp = dir.Path() + "/";
  void SetUp() override { MakeDirs(folder); }
};

TEST_P(PartFileTest, InvisibleUntilStoredThenTakesAFreeName) {
  WriteFile(folder + "image.jpg", "old");
  WriteFile(folder + "image(1).jpg", "older");
  PartFile f = Written(folder, temp, "new", GetParam());
  // Before Store() the new file does not show in the folder.
  EXPECT_EQ(ListDir(folder), (std::vector<std::string>{"image(1).jpg", "image.jpg"}));

  std::error_code ec;
  // image.jpg and image(1).jpg are taken, so 2 is the first free number, and the old files keep
  // their content.
  EXPECT_EQ(f.Store(folder, "image.jpg", ec), "image(2).jpg");
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(ReadFile(folder + "image(2).jpg"), "new");
  EXPECT_EQ(ReadFile(folder + "image.jpg"), "old");
  EXPECT_EQ(ReadFile(folder + "image(1).jpg"), "older");
  // A folder of that name is taken as well.
  MakeDirs(folder + "x");
  PartFile g = Written(folder, temp, "g", GetParam());
  // The directory x counts as taken, so the file becomes x(1).
  EXPECT_EQ(g.Store(folder, "x", ec), "x(1)");
}

TEST_P(PartFileTest, HeldLockedUntilClosed) {
  // The optional lets the test destroy the PartFile halfway through.
  std::optional<PartFile> f = Written(folder, temp, "data", GetParam());
  std::error_code ec;
  f->Store(folder, "held.txt", ec);
  ASSERT_FALSE(ec);
  // After Store() the PartFile still holds its lock on the stored file.
  EXPECT_TRUE(InUse(folder + "held.txt"));
  f.reset();
  // Destroying the PartFile releases the lock and leaves the stored content in place.
  EXPECT_FALSE(InUse(folder + "held.txt"));
  EXPECT_EQ(ReadFile(folder + "held.txt"), "data");
}

TEST_P(PartFileTest, LeavesNothingBehindWhenNotStored) {
  { PartFile f = Written(folder, temp, "abandoned", GetParam()); }
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{});
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{"ufiles"});
}

TEST_P(PartFileTest, ConcurrentStoresOfOneNameNeverShareIt) {
  constexpr int kFiles = 16;
  std::vector<PartFile> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(Written(folder, temp, std::to_string(i), GetParam()));
  std::vector<std::string> names(kFiles);
  std::vector<std::thread> threads;
  // Sixteen threads store under photo.jpg at once, and each must get its own name and keep its own
  // content.
  for (int i = 0; i < kFiles; ++i)
    threads.emplace_back([&, i] {
      std::error_code ec;
      names[i] = files[i].Store(folder, "photo.jpg", ec);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), size_t(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(folder + names[i]), std::to_string(i));
}

// Phones name every photo "image.jpg": the n-th copy must not cost n tries,
// yet every name is still taken atomically and nothing is ever replaced.
TEST_P(PartFileTest, CopiesOfOneNameAcrossStoresAndOtherWriters) {
  std::map<std::string, std::string> expected;  // what every name must hold at the end
  auto store = [&](const std::string& name, const std::string& want) {
    // Each content is "part" plus the count of names so far, so every stored file holds a
    // different text.
    const std::string content = "part " + std::to_string(expected.size());
    PartFile f = Written(folder, temp, content, GetParam());
    std::error_code ec;
    EXPECT_EQ(f.Store(folder, name, ec), want);
    EXPECT_FALSE(ec) << ec.message();
    expected[want] = content;
  };
  auto other = [&](const std::string& name) {
    WriteFile(folder + name, "someone else's " + name);
    expected[name] = "someone else's " + name;
  };
  store("image.jpg", "image.jpg");
  store("image.jpg", "image(1).jpg");
  store("other.jpg", "other.jpg");
  store("image.jpg", "image(2).jpg");
  other("image(3).jpg");
  other("image(5).jpg");
  // Other writers took image(3) and image(5), so the next copies become 4 and then 6, skipping
  // both.
  store("image.jpg", "image(4).jpg");
  store("image.jpg", "image(6).jpg");
  store("other.jpg", "other(1).jpg");
  // image.png and other.jpg are numbered apart from image.jpg.
  store("image.png", "image.png");
  store("image.jpg", "image(7).jpg");
  for (const auto& [name, content] : expected) EXPECT_EQ(ReadFile(folder + name), content) << name;
  // The folder holds exactly the expected names, so nothing was replaced or left over.
  EXPECT_EQ(ListDir(folder).size(), expected.size());

  // The desktop program moved the copies away, but not (yet) the first one:
  // the numbers start over.
  for (const auto& [name, content] : expected)
    if (name != "image.jpg") std::remove((folder + name).c_str());
  // Only image.jpg remains, so the next copy is image(1) again, not image(8).
  store("image.jpg", "image(1).jpg");
  // And once every one is gone, the name itself is free again.
  for (const auto& name : ListDir(folder)) std::remove((folder + name).c_str());
  expected.clear();
  store("image.jpg", "image.jpg");
  store("image.jpg", "image(1).jpg");
}

// When the numbers above the last one run out, freed lower ones are used; when
// none is left the store fails and replaces nothing.
TEST_P(PartFileTest, NumbersRunOutOnlyWhenEveryOneIsTaken) {
  const unsigned kMax = PartFile::kMaxNumberedNames;
  // This writes a.txt and every numbered name from 1 to kMax-2.
  for (unsigned n = 0; n < kMax - 1; ++n) WriteFile(folder + server::NumberedName("a.txt", n), "x");
  std::error_code ec;
  // a(9999) and then a(10000) are handed out above the last, so numbers go up to kMax itself.
  EXPECT_EQ(Written(folder, temp, "1", GetParam()).Store(folder, "a.txt", ec), "a(9999).txt");
  std::remove((folder + "a(5).txt").c_str());
  EXPECT_EQ(Written(folder, temp, "2", GetParam()).Store(folder, "a.txt", ec), "a(10000).txt");
  // With no number left above, the freed a(5) is taken.
  EXPECT_EQ(Written(folder, temp, "3", GetParam()).Store(folder, "a.txt", ec), "a(5).txt");
  ASSERT_FALSE(ec) << ec.message();
  PartFile last = Written(folder, temp, "4", GetParam());
  // Every name is taken, so Store() returns no name and file_exists.
  EXPECT_EQ(last.Store(folder, "a.txt", ec), "");
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(ReadFile(folder + "a(5).txt"), "3");
  EXPECT_EQ(ReadFile(folder + "a.txt"), "x");
  // a.txt plus a(1) to a(kMax) make kMax+1 files.
  EXPECT_EQ(ListDir(folder).size(), size_t(kMax) + 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PartFileTest,
                         testing::Values(PartFile::Kind::kUnnamed, PartFile::Kind::kNamed),
                         [](const auto& info) {
                           return info.param == PartFile::Kind::kUnnamed ? "Unnamed" : "Named";
                         });

TEST(PartFile, NamedKindUsesTheMultipartPrefix) {
  ScratchDir dir;
  std::error_code ec;
  PartFile f = PartFile::Create(dir / "ufiles/", dir.Path() + "/", ec, PartFile::Kind::kNamed);
  ASSERT_FALSE(ec);
  auto names = ListDir(dir.Path());
  ASSERT_EQ(names.size(), 1u);
  // The named temporary file is the only entry in the temp folder, and its name starts with
  // multipart-.
  EXPECT_TRUE(names[0].starts_with("multipart-")) << names[0];
}

TEST(PartFile, MissingFolderIsAnError) {
  ScratchDir dir;
  std::error_code ec;
  // The temp folder exists and only the target folder is missing, yet Create() already fails with
  // ENOENT.
  PartFile::Create(dir / "missing/", dir.Path() + "/", ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}
