#include "MiscFuncUnit.h"
#include "TestFolder.h"

#include <QLocale>
#include <QRegularExpression>
#include <QSet>

#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace {

QString Str(const char* text) { return QString::fromUtf8(text); }

TEST(UniqueFileName, TakenNamesGetTheFirstFreeNumberBeforeTheExtension) {
  struct {
    const char* name;
    QStringList taken;  // files that exist beforehand
    const char* expected;
  } cases[] = {
      {"report.txt", {}, "report.txt"},
      {"report.txt", {"report.txt"}, "report(1).txt"},
      {"report.txt", {"report.txt", "report(1).txt"}, "report(2).txt"},
      {"report.txt", {"report.txt", "report(2).txt"}, "report(1).txt"},
      {"README", {"README"}, "README(1)"},
      {"a.tar.gz", {"a.tar.gz"}, "a.tar(1).gz"},
      {".profile", {".profile"}, "(1).profile"},
      {"a?b.txt", {}, "a_b.txt"},
      {"a?b.txt", {"a_b.txt"}, "a_b(1).txt"},
      {"a?b.txt", {"a?b.txt"}, "a_b.txt"},  // the raw name is never tested
  };
  for (const auto& c : cases) {
    TestFolder folder;
    for (const QString& name : c.taken) folder.Write(name, "x");
    EXPECT_EQ(UniqueFileName(folder.Path(Str(c.name))), folder.Path(Str(c.expected)))
        << c.name << " with " << c.taken.join(",").toStdString();
  }
}

// Names at the file system's limit: the stem gives way to the number, in
// whole UTF-8 characters, so the numbered name can still be created.
TEST(UniqueFileName, ANameAtTheLimitIsShortenedSoTheNumberFits) {
  TestFolder folder;
  const long max = ::pathconf(QFile::encodeName(folder.Path()).constData(), _PC_NAME_MAX);
  ASSERT_GE(max, 16);
  const auto fill = [](const char* unit, long bytes) {  // whole units only
    QString text;
    for (long used = 0; used + long(std::strlen(unit)) <= bytes; used += long(std::strlen(unit)))
      text += Str(unit);
    return text;
  };
  struct {
    const char* label;
    QString name;
    QStringList taken;
    QString expected;
  } cases[] = {
      {"ASCII", fill("a", max - 4) + ".txt", {fill("a", max - 4) + ".txt"},
       fill("a", max - 7) + "(1).txt"},
      {"ASCII, (1) taken too", fill("a", max - 4) + ".txt",
       {fill("a", max - 4) + ".txt", fill("a", max - 7) + "(1).txt"}, fill("a", max - 7) + "(2).txt"},
      // Two-byte letters after one ASCII byte: the cut falls inside a letter.
      {"UTF-8 two bytes", "x" + fill("\xC3\xA4", max - 5) + ".txt",
       {"x" + fill("\xC3\xA4", max - 5) + ".txt"}, "x" + fill("\xC3\xA4", max - 8) + "(1).txt"},
      // Four bytes: two UTF-16 units in a QString, cut as one character.
      {"UTF-8 four bytes", "ab" + fill("\xF0\x9F\x98\x80", max - 6) + ".jpg",
       {"ab" + fill("\xF0\x9F\x98\x80", max - 6) + ".jpg"},
       "ab" + fill("\xF0\x9F\x98\x80", max - 9) + "(1).jpg"},
      // No room for the number beside it: the extension counts as stem.
      {"very long extension", "a." + fill("e", max - 2), {"a." + fill("e", max - 2)},
       "a." + fill("e", max - 5) + "(1)"},
      {"extension just fits beside the number", "." + fill("e", max - 4), {"." + fill("e", max - 4)},
       "(1)." + fill("e", max - 4)},
      {"no extension, question marks", "?" + fill("r", max - 1), {"_" + fill("r", max - 1)},
       "_" + fill("r", max - 4) + "(1)"},
      {"ordinary name", "report.txt", {"report.txt"}, "report(1).txt"},
  };
  for (const auto& c : cases) {
    TestFolder target;
    for (const QString& name : c.taken) target.Write(name, "x");
    const QString result = UniqueFileName(target.Path(c.name));
    EXPECT_EQ(result.toStdString(), target.Path(c.expected).toStdString()) << c.label;
    EXPECT_LE(QFile::encodeName(QFileInfo(result).fileName()).size(), max) << c.label;
    QFile created(result);
    EXPECT_TRUE(created.open(QIODevice::NewOnly)) << c.label << ": " << created.errorString().toStdString();
  }
}

TEST(UniqueFileName, AFolderOfTheSameNameDoesNotTakeTheName) {
  TestFolder folder;
  QDir().mkpath(folder.Path("photo.jpg"));
  EXPECT_EQ(UniqueFileName(folder.Path("photo.jpg")), folder.Path("photo.jpg"));
}

TEST(UniqueFileName, QuestionMarksAreReplacedInTheFileNameOnly) {
  struct {
    const char* path;
    QStringList taken;
    const char* expected;
  } cases[] = {
      {"what?/x.txt", {"what?/x.txt"}, "what?/x(1).txt"},
      {"what?/x.txt", {"what_/x.txt"}, "what?/x.txt"},
      {"what?/a?b.txt", {}, "what?/a_b.txt"},
      {"what?/a?b.txt", {"what?/a_b.txt"}, "what?/a_b(1).txt"},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    QDir().mkpath(folder.Path("what?"));
    for (const QString& name : c.taken) folder.Write(name, "x");
    EXPECT_EQ(UniqueFileName(folder.Path(Str(c.path))), folder.Path(Str(c.expected)))
        << c.path << " with " << c.taken.join(",").toStdString();
  }
}

TEST(SortByArrival, LastWriteThenTheEnginesNumberThenName) {
  constexpr qint64 t = 1700000000LL * 1000000000;
  struct {
    const char* label;
    QList<UploadEntry> entries;
    QStringList expected;
  } cases[] = {
      {"one request: numbers compared as numbers",
       {{"image(2).jpg", t}, {"image.jpg", t}, {"image(10).jpg", t}, {"image(1).jpg", t}},
       {"image.jpg", "image(1).jpg", "image(2).jpg", "image(10).jpg"}},
      {"the write time comes first",
       {{"image.jpg", t + 2}, {"image(1).jpg", t + 1}, {"a.txt", t + 3}, {"b.txt", t}},
       {"b.txt", "image(1).jpg", "image.jpg", "a.txt"}},
      {"other names at the same time by name",
       {{"notes.txt", t}, {"image(1).jpg", t}, {"Image.jpg", t}, {"image.jpg", t}},
       {"Image.jpg", "image.jpg", "image(1).jpg", "notes.txt"}},
      {"only \"(n)\" with n from 1 is the engine's number",
       {{"a(x).txt", t}, {"a(01).txt", t}, {"a().txt", t}, {"a(1)", t}, {"a", t}},
       {"a", "a(1)", "a().txt", "a(01).txt", "a(x).txt"}},
      {"a dot-name numbers before its dot", {{"(1).profile", t}, {".profile", t}},
       {".profile", "(1).profile"}},
  };
  for (auto& c : cases) {
    SortByArrival(c.entries);
    QStringList names;
    for (const UploadEntry& entry : c.entries) names << entry.Name;
    EXPECT_EQ(names, c.expected) << c.label;
  }
}

TEST(FormatFileSize, StepsOf1024WithAtMostTwoDecimals) {
  QLocale::setDefault(QLocale::c());
  struct {
    qint64 size;
    const char* expected;
  } cases[] = {
      {0, "0 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1024 Bytes"},  // the step is strict
      {1025, "1 KB"},
      {1536, "1.5 KB"},
      {1048576, "1024 KB"},
      {1048577, "1 MB"},
      {1234567, "1.18 MB"},
      {1073741823, "1024 MB"},  // rounds up but stays in MB
      {1099511627777, "1 TB"},
      {-1, "-1 Bytes"},
      {-5000, "-5000 Bytes"},
      {std::numeric_limits<qint64>::max(), "8 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFileSize(c.size), Str(c.expected)) << c.size;
}

TEST(FormatFileSize, UsesTheLocaleDecimalSeparatorAndNoGrouping) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(FormatFileSize(1536), "1,5 KB");
  EXPECT_EQ(FormatFileSize(1023), "1023 Bytes");
  QLocale::setDefault(QLocale::c());
}

TEST(ShortDisplayName, CutsLongBasesAndKeepsTheExtension) {
  struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"abcdefghijklmnopqrst.jpg", "abcdefghijklmnopqrst.jpg"},   // 20: whole
      {"abcdefghijklmnopqrstu.jpg", "abcdefghijklmnop....jpg"},   // 21: cut
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnop..."},      // no extension
      {"short.verylongextension", "short.verylongextension"},
      {"a.b.c.d.e.f.g.h.i.j.k.txt", "a.b.c.d.e.f.g.h.....txt"},  // last dot splits
      {"", ""},
      // Characters, not bytes: 21 two-byte letters are cut after 16 letters.
      {"ääääääääääääääääääääää.png", "ääääääääääääääää....png"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortDisplayName(Str(c.name)), Str(c.expected)) << c.name;
}

TEST(IPToHex, FirstFourPartsAsUpperCaseHex) {
  struct {
    const char* address;
    const char* expected;
  } cases[] = {
      {"192.168.1.10", "C0A8010A"},
      {"10.0.0.1", "0A000001"},
      {"10.0.0.1.5", "0A000001"},
      {"10.x.0.1", "0A000001"},
      {"256.0.0.1", "100000001"},  // values above 255 keep all their digits
      {"...", "00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPToHex(Str(c.address)), Str(c.expected)) << c.address;
}

TEST(IPToHex, FewerThanFourPartsThrow) {
  for (const char* address : {"10.0.0", "", "localhost", "::1"})
    EXPECT_THROW(IPToHex(Str(address)), std::runtime_error) << address;
}

TEST(CopyFileReplaceMark, MarkedCopiesAreRewrittenAsCrLfLines) {
  struct {
    const char* label;
    QByteArray source;
    QByteArray expected;
  } cases[] = {
      {"marks replaced, lower case kept", "a##PCNAME##b\n##PCNAME####PCNAME##\n##pcname##\n",
       "ab\r\n\r\n##pcname##\r\n"},
      {"LF becomes CR LF", "one\ntwo\n", "one\r\ntwo\r\n"},
      {"lone CR ends a line", "one\rtwo\r\n", "one\r\ntwo\r\n"},
      {"last line gets its break", "one\r\ntwo", "one\r\ntwo\r\n"},
      {"empty lines kept", "a\n\n\nb\n", "a\r\n\r\n\r\nb\r\n"},
      {"trailing empty lines kept", "a ##PCNAME##\n\n\n", "a \r\n\r\n\r\n"},
      {"only empty lines", "\r\n\r\n", "\r\n\r\n"},
      {"a mark alone on the last line", "x\n\n##PCNAME##", "x\r\n\r\n\r\n"},
      {"empty template", "", ""},
      {"bytes other than line ends kept", "\xC3\xA4\t\x01\xFF\n", "\xC3\xA4\t\x01\xFF\r\n"},
  };
  for (const auto& c : cases) {
    TestFolder folder;
    const QString source = folder.Write("t.dat", c.source);
    EXPECT_TRUE(CopyFileReplaceMark(source, folder.Path("out.html"), "##PCNAME##", ""));
    EXPECT_EQ(TestFolder::Read(folder.Path("out.html")), c.expected) << c.label;
  }
}

TEST(CopyFileReplaceMark, ValueIsInsertedWithoutRescanning) {
  TestFolder folder;
  const QString source = folder.Write("t.dat", "<<M>>");
  EXPECT_TRUE(CopyFileReplaceMark(source, folder.Path("out"), "M", "MM"));
  EXPECT_EQ(TestFolder::Read(folder.Path("out")), "<<MM>>\r\n");
}

TEST(CopyFileReplaceMark, LineBreaksInTheValueBecomeCrLf) {
  TestFolder folder;
  const QString source = folder.Write("t.dat", "<M>\n\n");
  EXPECT_TRUE(CopyFileReplaceMark(source, folder.Path("out"), "M", "1\n2\r3"));
  EXPECT_EQ(TestFolder::Read(folder.Path("out")), "<1\r\n2\r\n3>\r\n\r\n");
}

TEST(CopyFileReplaceMark, PlainCopyKeepsBytesAndReplacesTheTarget) {
  TestFolder folder;
  const QByteArray bytes("line\nline\rno end", 16);
  const QString source = folder.Write("mindex.dat", bytes);
  folder.Write("index.html", "old, longer content than the new one");
  EXPECT_TRUE(CopyFileReplaceMark(source, folder.Path("index.html"), "", ""));
  EXPECT_EQ(TestFolder::Read(folder.Path("index.html")), bytes);
}

TEST(CopyFileReplaceMark, MissingSource) {
  TestFolder folder;
  // Plain copy: reported as done, nothing written.
  EXPECT_TRUE(CopyFileReplaceMark(folder.Path("none.dat"), folder.Path("a.html"), "", ""));
  EXPECT_FALSE(QFileInfo::exists(folder.Path("a.html")));
  // Marked copy: reported as not done, nothing written.
  EXPECT_FALSE(CopyFileReplaceMark(folder.Path("none.dat"), folder.Path("b.html"), "##PCNAME##", ""));
  EXPECT_FALSE(QFileInfo::exists(folder.Path("b.html")));
}

TEST(CopyFileReplaceMark, MarkedCopyIntoAMissingFolderThrows) {
  TestFolder folder;
  const QString source = folder.Write("uindex.dat", "page");
  EXPECT_THROW(CopyFileReplaceMark(source, folder.Path("gone/x.html"), "##PCNAME##", ""),
               std::runtime_error);
  // A plain copy swallows the same failure.
  EXPECT_TRUE(CopyFileReplaceMark(source, folder.Path("gone/y.html"), "", ""));
}

TEST(CopyFileReplaceMark, UnreadableMarkedTemplateThrows) {
  TestFolder folder;
  // A file that opens but fails to read, even for root.
  EXPECT_THROW(CopyFileReplaceMark("/proc/self/mem", folder.Path("a"), "M", ""), std::runtime_error);
  EXPECT_FALSE(QFileInfo::exists(folder.Path("a")));
  // A folder is not a template: reported as missing.
  QDir().mkpath(folder.Path("uindex.dat"));
  EXPECT_FALSE(CopyFileReplaceMark(folder.Path("uindex.dat"), folder.Path("b"), "M", ""));
}

TEST(GetFileSize64, SizesBeyond32BitsAndFailures) {
  TestFolder folder;
  folder.Write("five", "12345");
  QFile big(folder.Path("big"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  ASSERT_TRUE(big.resize(qint64(4) << 30));  // sparse: no 4 GiB written
  big.close();
  EXPECT_EQ(GetFileSize64(folder.Path("five")), 5);
  EXPECT_EQ(GetFileSize64(folder.Path("big")), 4294967296LL);
  EXPECT_EQ(GetFileSize64(folder.Path("missing")), -1);
  EXPECT_EQ(GetFileSize64(""), -1);
}

TEST(DeleteFileIfExists, DeletesFilesOnly) {
  TestFolder folder;
  folder.Write("a.txt", "x");
  folder.Write("locked.txt", "x");
  ::chmod(QFile::encodeName(folder.Path("locked.txt")).constData(), 0444);
  QDir().mkpath(folder.Path("sub"));

  DeleteFileIfExists(folder.Path("a.txt"));
  DeleteFileIfExists(folder.Path("missing.txt"));
  DeleteFileIfExists(folder.Path("sub"));
  DeleteFileIfExists(folder.Path("locked.txt"));
  EXPECT_FALSE(QFileInfo::exists(folder.Path("a.txt")));
  EXPECT_TRUE(QFileInfo(folder.Path("sub")).isDir());
  EXPECT_TRUE(QFileInfo::exists(folder.Path("locked.txt")));  // read-only stays
}

TEST(EnsureFolder, CreatesEveryMissingParentAndSwallowsFailures) {
  TestFolder folder;
  EnsureFolder(folder.Path("a/b/c/"));
  EXPECT_TRUE(QFileInfo(folder.Path("a/b/c")).isDir());
  EnsureFolder(folder.Path("a/b/c/"));  // already there
  folder.Write("file", "x");
  EnsureFolder(folder.Path("file/sub"));  // a file in the way
  EXPECT_FALSE(QFileInfo::exists(folder.Path("file/sub")));
  EnsureFolder("");
}

TEST(RandomLetters, SixLowerCaseLettersThatVary) {
  const QRegularExpression sixLetters("^[a-z]{6}$");
  QSet<QString> seen;
  QSet<QChar> letters;
  for (int i = 0; i < 2000; ++i) {
    const QString code = RandomLetters();
    ASSERT_TRUE(sixLetters.match(code).hasMatch()) << code.toStdString();
    seen.insert(code);
    for (QChar c : code) letters.insert(c);
  }
  EXPECT_GT(seen.size(), 1990);  // back-to-back calls do not repeat a seed
  EXPECT_EQ(letters.size(), 26);
}

TEST(MakeGUIDId, ThirtyTwoUpperCaseHexDigitsEachTime) {
  const QRegularExpression hex32("^[0-9A-F]{32}$");
  const QString first = MakeGUIDId();
  const QString second = MakeGUIDId();
  EXPECT_TRUE(hex32.match(first).hasMatch()) << first.toStdString();
  EXPECT_TRUE(hex32.match(second).hasMatch()) << second.toStdString();
  EXPECT_NE(first, second);
}

TEST(KnownFolders, FollowTheUserEnvironmentWithATrailingSeparator) {
  TestFolder folder;
  const QByteArray savedData = qgetenv("XDG_DATA_HOME");
  const QByteArray savedHome = qgetenv("HOME");
  const QByteArray savedTemp = qgetenv("TMPDIR");

  qputenv("XDG_DATA_HOME", QFile::encodeName(folder.Path("data")));
  qputenv("TMPDIR", QFile::encodeName(folder.Path("tmp")));
  EXPECT_EQ(GetAppDataFolder(), folder.Path("data") + "/");
  EXPECT_EQ(GetTempFolder(), folder.Path("tmp") + "/");

  qunsetenv("XDG_DATA_HOME");
  qputenv("HOME", QFile::encodeName(folder.Path("home")));
  EXPECT_EQ(GetAppDataFolder(), folder.Path("home/.local/share/"));
  EXPECT_TRUE(GetMyDocumentsFolder().startsWith(folder.Path("home/")));
  EXPECT_TRUE(GetMyDocumentsFolder().endsWith("/"));

  qputenv("XDG_DATA_HOME", savedData);
  qputenv("HOME", savedHome);
  qputenv("TMPDIR", savedTemp);
}

TEST(UniqueTempFileName, AFreeSixLetterDatNameInTheTemporaryFolder) {
  TestFolder folder;
  const QByteArray savedTemp = qgetenv("TMPDIR");
  qputenv("TMPDIR", QFile::encodeName(folder.Path()));
  const QString name = UniqueTempFileName();
  qputenv("TMPDIR", savedTemp);

  EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(folder.Path()) + "/[a-z]{6}\\.dat$")
                  .match(name).hasMatch()) << name.toStdString();
  EXPECT_FALSE(QFileInfo::exists(name));  // named, not created
}

}  // namespace
