// The receive view on a folder of many small photos, as on the "Phone to PC"
// sheet: how soon the first rows show with their thumbnails after the folder
// is set, how much memory the program holds while the user scrolls through
// every row, and what an arrival costs. Prints the figures; exit status 0 when
// the targets are met (first rows in under 2 s, RSS under 300 MiB).
//
//   shelllist_bench [--count N] [--folder DIR] [--window] [--smoke]
//
// It first writes N small JPEGs (320 x 240, default 20,000) into DIR when DIR
// is empty or missing (kept for the next run), or without --folder into a
// scratch folder under TMPDIR. With --window it measures the whole program:
// the main window with a scratch HOME, the folder made its receive folder.
// Runs offscreen when QT_QPA_PLATFORM says so. --smoke checks that every step
// happens and does not judge the figures, which swing with the machine's load.
#include "MainUnit.h"
#include "platform/MetroTile.h"
#include "platform/ShellList.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

constexpr qint64 TargetFirstRowsMs = 2000;
constexpr qint64 TargetRssMiB = 300;
bool SmokeRun = false;

// From /proc/self/status: "VmRSS" (now) or "VmHWM" (peak), in MiB.
double MemoryMiB(const char* Field) {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(Field)) return line.mid(line.indexOf(':') + 1).trimmed().split(' ')[0].toDouble() / 1024;
  return -1;
}

// Processes events until Done() holds; false after TimeoutMs.
bool WaitUntil(const std::function<bool()>& Done, qint64 TimeoutMs = 60000) {
  QTimer heartbeat;  // wakes the loop so the time-out is seen
  heartbeat.start(20);
  QElapsedTimer clock;
  clock.start();
  while (!Done()) {
    if (clock.elapsed() > TimeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

QList<QByteArray> SamplePhotos() {
  QList<QByteArray> photos;
  for (int variant = 0; variant < 8; ++variant) {
    QImage image(320, 240, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor::fromHsv(variant * 45, 160, 220));
    painter.setBrush(QColor::fromHsv((variant * 45 + 180) % 360, 200, 160));
    painter.drawEllipse(QPoint(160, 120), 40 + variant * 8, 30 + variant * 6);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    photos << bytes;
  }
  return photos;
}

bool WritePhotos(const QString& Folder, int Count) {
  const QList<QByteArray> photos = SamplePhotos();
  for (int i = 0; i < Count; ++i) {
    QFile file(Folder + QString::asprintf("/IMG_%05d.jpg", i));
    if (!file.open(QIODevice::WriteOnly) || file.write(photos[i % photos.size()]) < 0) return false;
  }
  return true;
}

// Points HOME and the XDG folders at Home, so the window's start-up writes
// nothing into the real user's folders, and its update check stays on this
// machine (a refused loopback port).
void UseScratchHome(const QString& Home) {
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    const QString folder = Home + "/" + name;
    QDir().mkpath(folder);
    qputenv(name, QFile::encodeName(folder));
  }
  QDir().mkpath(Home + "/XDG_CONFIG_HOME/Velmora");
  QFile settings(Home + "/XDG_CONFIG_HOME/Velmora/Velmora.conf");
  if (settings.open(QIODevice::WriteOnly)) settings.write("[General]\nUpdateHost=127.0.0.1:9\n");
}

// The figures for View, shown (folder set and sorted) by Show.
bool Measure(TJamShellList& View, int Files, const QString& Folder, const std::function<void()>& Show) {
  QElapsedTimer clock;
  clock.start();
  Show();
  const qint64 filled = clock.elapsed();
  const bool firstShown = WaitUntil([&] { return !View.ThumbnailsBusy(); });
  View.grab();  // the first paint, with the thumbnails
  const qint64 firstRows = clock.elapsed();
  std::printf("rows listed and sorted: %lld ms\n", filled);
  std::printf("first rows shown with thumbnails: %lld ms (%d decodes)%s\n", firstRows,
              View.ThumbnailDecodes(), firstShown ? "" : " TIMED OUT");
  std::printf("RSS after the first rows: %.1f MiB\n", MemoryMiB("VmRSS"));

  // Page by page to the end, each page waiting for its thumbnails.
  QScrollBar* bar = View.verticalScrollBar();
  clock.restart();
  int pages = 0;
  bool scrolled = true;
  for (int value = 0; scrolled; value += bar->pageStep(), ++pages) {
    bar->setValue(std::min(value, bar->maximum()));
    scrolled = WaitUntil([&] { return !View.ThumbnailsBusy(); });
    if (value >= bar->maximum()) break;
  }
  const qint64 scrollMs = clock.elapsed();
  std::printf("scrolled through %d pages in %lld ms%s: %d decodes, cache %lld thumbnails, %.1f MiB\n",
              pages, scrollMs, scrolled ? "" : " TIMED OUT", View.ThumbnailDecodes(),
              qint64(View.CachedThumbnails()), View.CachedThumbnailBytes() / 1048576.0);
  const double peak = MemoryMiB("VmHWM");
  std::printf("RSS after scrolling through: %.1f MiB (peak %.1f MiB)\n", MemoryMiB("VmRSS"), peak);

  // One arrival at the bottom of a scrolled view: merged in, position kept.
  const int position = bar->value();
  clock.restart();
  QFile::copy(Folder + "/IMG_00000.jpg", Folder + "/IMG_99999-arrived.jpg");
  const bool arrived = WaitUntil([&] { return View.FileNames().size() == Files + 1; });
  std::printf("an arrival shown after %lld ms%s, scroll position %s\n", clock.elapsed(),
              arrived ? "" : " TIMED OUT", bar->value() == position ? "kept" : "LOST");
  QFile::remove(Folder + "/IMG_99999-arrived.jpg");

  const bool stepsDone = firstShown && scrolled && arrived;
  const bool met = stepsDone && firstRows < TargetFirstRowsMs && peak < TargetRssMiB;
  std::printf("targets (first rows < %lld ms, RSS < %lld MiB): %s%s\n", TargetFirstRowsMs,
              TargetRssMiB, met ? "met" : "NOT MET", SmokeRun ? " (not judged in a smoke run)" : "");
  return SmokeRun ? stepsDone : met;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 20000;
  QString folder;
  bool window = false;
  for (int i = 1; i < argc; ++i) {
    const QByteArray arg = argv[i];
    if (arg == "--window") window = true;
    else if (arg == "--count" && i + 1 < argc) count = QByteArray(argv[++i]).toInt();
    else if (arg == "--folder" && i + 1 < argc) folder = QFile::decodeName(argv[++i]);
    else if (arg == "--smoke") SmokeRun = true;
  }
  QTemporaryDir scratch;
  if (!scratch.isValid()) return 2;
  if (window) UseScratchHome(scratch.path() + "/home");
  TApplication app(argc, argv);

  if (folder.isEmpty()) folder = scratch.path() + "/photos";
  folder = QDir(folder).absolutePath();
  if (QDir(folder).isEmpty() && !(QDir().mkpath(folder) && WritePhotos(folder, count))) {
    std::fprintf(stderr, "cannot write the photos into %s\n", qPrintable(folder));
    return 2;
  }
  const int files = int(QDir(folder).entryList(QDir::Files).size());
  std::printf("folder: %s, %d files\n", qPrintable(folder), files);

  if (window) {
    // The whole program: the folder becomes the receive folder, as "Change"
    // makes it, and the "Phone to PC" sheet is shown.
    TMainForm form;
    form.show();
    QCoreApplication::processEvents();
    std::printf("RSS with the window up: %.1f MiB\n", MemoryMiB("VmRSS"));
    return Measure(*form.WB, files, folder, [&] {
             form.EPath->setText(folder + "/");
             form.ApplyReceiveFolder();
             form.BPhoneToPC->click();
           }) ? 0 : 1;
  }

  // The receive view alone, at its size and sort in the window.
  TJamShellList view;
  view.resize(752, 314);
  view.show();
  QCoreApplication::processEvents();
  std::printf("RSS with the view up: %.1f MiB\n", MemoryMiB("VmRSS"));
  return Measure(view, files, folder, [&] {
           view.SetPath(folder);
           view.SortColumn(TJamShellList::ColType);
         }) ? 0 : 1;
}
