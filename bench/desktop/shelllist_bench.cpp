// The receive view on a folder of many small photos, as on the "Phone to PC"
// sheet: how soon the first rows show with their thumbnails after the folder
// is set, how much memory the program holds while the user scrolls through
// every row, and what an arrival costs. Prints the figures; exit status 0 when
// the targets are met (first rows in under 2 s, RSS under 300 MiB).
//
//   shelllist_bench [--count N] [--folder DIR]
//
// It first writes N small JPEGs (320 x 240, default 20,000) into DIR when DIR
// is empty or missing (kept for the next run), or without --folder into a
// scratch folder under TMPDIR. Runs offscreen when QT_QPA_PLATFORM says so.
#include "platform/ShellList.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int count = 20000;
  QString folder;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == "--count") count = args[i + 1].toInt();
    else if (args[i] == "--folder") folder = args[i + 1];
  }
  QTemporaryDir scratch;
  if (folder.isEmpty()) folder = scratch.path();
  if (QDir(folder).isEmpty() && !(QDir().mkpath(folder) && WritePhotos(folder, count))) {
    std::fprintf(stderr, "cannot write the photos into %s\n", qPrintable(folder));
    return 2;
  }
  const int files = int(QDir(folder).entryList(QDir::Files).size());
  std::printf("folder: %s, %d files\n", qPrintable(folder), files);
  std::printf("RSS before the view: %.1f MiB\n", MemoryMiB("VmRSS"));

  // The receive view's size and sort, as the window shows it.
  TJamShellList view;
  view.resize(752, 314);
  view.show();
  QCoreApplication::processEvents();

  QElapsedTimer clock;
  clock.start();
  view.SetPath(folder);
  view.SortColumn(TJamShellList::ColType);
  const qint64 filled = clock.elapsed();
  const bool firstShown = WaitUntil([&] { return !view.ThumbnailsBusy(); });
  view.grab();  // the first paint, with the thumbnails
  const qint64 firstRows = clock.elapsed();
  std::printf("rows listed and sorted: %lld ms\n", filled);
  std::printf("first rows shown with thumbnails: %lld ms (%d decodes)%s\n", firstRows,
              view.ThumbnailDecodes(), firstShown ? "" : " TIMED OUT");
  std::printf("RSS after the first rows: %.1f MiB\n", MemoryMiB("VmRSS"));

  // Page by page to the end, each page waiting for its thumbnails.
  QScrollBar* bar = view.verticalScrollBar();
  clock.restart();
  int pages = 0;
  bool scrolled = true;
  for (int value = 0; scrolled; value += bar->pageStep(), ++pages) {
    bar->setValue(std::min(value, bar->maximum()));
    scrolled = WaitUntil([&] { return !view.ThumbnailsBusy(); });
    if (value >= bar->maximum()) break;
  }
  const qint64 scrollMs = clock.elapsed();
  std::printf("scrolled through %d pages in %lld ms%s: %d decodes, cache %lld thumbnails, %.1f MiB\n",
              pages, scrollMs, scrolled ? "" : " TIMED OUT", view.ThumbnailDecodes(),
              qint64(view.CachedThumbnails()), view.CachedThumbnailBytes() / 1048576.0);
  const double rss = MemoryMiB("VmRSS");
  const double peak = MemoryMiB("VmHWM");
  std::printf("RSS after scrolling through: %.1f MiB (peak %.1f MiB)\n", rss, peak);

  // One arrival at the bottom of a scrolled view: merged in, position kept.
  const int position = bar->value();
  clock.restart();
  QFile::copy(folder + "/IMG_00000.jpg", folder + "/IMG_99999-arrived.jpg");
  const bool arrived = WaitUntil([&] { return view.FileNames().size() == files + 1; });
  std::printf("an arrival shown after %lld ms%s, scroll position %s\n", clock.elapsed(),
              arrived ? "" : " TIMED OUT", bar->value() == position ? "kept" : "LOST");
  QFile::remove(folder + "/IMG_99999-arrived.jpg");

  const bool met = firstShown && scrolled && arrived && firstRows < TargetFirstRowsMs &&
                   peak < TargetRssMiB;
  std::printf("targets (first rows < %lld ms, RSS < %lld MiB): %s\n", TargetFirstRowsMs,
              TargetRssMiB, met ? "met" : "NOT MET");
  return met ? 0 : 1;
}
