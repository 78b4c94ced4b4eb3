#include "platform/FileAttributes.h"
#include "MiscFuncUnit.h"
#include "TestFolder.h"

#include <sys/stat.h>

namespace {

using namespace FileAttributes;

TEST(FileAttributes, WordDerivedFromTheEntry) {
  TestFolder folder;
  folder.Write("plain.txt", "x");
  folder.Write(".dotname", "x");
  folder.Write("readonly.txt", "x");
  ::chmod(QFile::encodeName(folder.Path("readonly.txt")).constData(), 0444);
  QDir().mkpath(folder.Path("sub"));

  struct {
    const char* name;
    std::uint32_t expected;
  } cases[] = {
      {"plain.txt", Archive},
      {".dotname", Archive | Hidden},
      {"readonly.txt", Archive | ReadOnly},
      {"sub", Directory},
      {"missing", Invalid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetFileAttributesWord(folder.Path(c.name)), c.expected) << c.name;
}

TEST(FileAttributes, StoredWordsReadBack) {
  TestFolder folder;
  const QString file = folder.Write("index.html", "x");
  struct {
    std::uint32_t set;
    std::uint32_t expected;
  } cases[] = {
      {Hidden, Hidden},
      {Hidden | Archive, Hidden | Archive},
      {System, System},
      {Normal, Normal},  // no bit left: reported as normal, never zero
      {ReadOnly | Hidden, ReadOnly | Hidden},
      {Archive, Archive},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetFileAttributesWord(file, c.set));
    EXPECT_EQ(GetFileAttributesWord(file), c.expected) << c.set;
    EXPECT_EQ(IsHidden(file), bool(c.expected & Hidden)) << c.set;
  }
  EXPECT_FALSE(SetFileAttributesWord(folder.Path("missing"), Hidden));
}

TEST(FileAttributes, CopyRefusesAHiddenOrReadOnlyTargetAndKeepsIt) {
  TestFolder folder;
  const QString source = folder.Write("mindex.dat", "new guard");
  const QString hidden = folder.Write("hidden.html", "old guard");
  const QString readOnly = folder.Write("readonly.html", "old");
  const QString plain = folder.Write("plain.html", "old");
  SetFileAttributesWord(hidden, Hidden);
  SetFileAttributesWord(readOnly, ReadOnly | Archive);

  EXPECT_FALSE(CopyFileReplacing(source, hidden));
  EXPECT_FALSE(CopyFileReplacing(source, readOnly));
  EXPECT_TRUE(CopyFileReplacing(source, plain));
  EXPECT_EQ(TestFolder::Read(hidden), "old guard");
  EXPECT_EQ(TestFolder::Read(readOnly), "old");
  EXPECT_EQ(TestFolder::Read(plain), "new guard");
  // A fresh copy is an ordinary file again.
  EXPECT_EQ(GetFileAttributesWord(plain), Archive);
  // And through the routine the pages use: a plain copy still reports done.
  EXPECT_TRUE(CopyFileReplaceMark(source, hidden, "", ""));
  EXPECT_EQ(TestFolder::Read(hidden), "old guard");
}

}  // namespace
