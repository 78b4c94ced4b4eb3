#include "platform/ThumbnailLoader.h"

#include "platform/PictureDecode.h"

#include <QPainter>

namespace {

// Two workers keep a screenful coming quickly without taking every core.
constexpr int Workers = 2;
// What an entry costs beyond its pixels: the key and the cache's own node.
constexpr qint64 EntryOverhead = 128;

// Decoded scaled down, centred on a square canvas so every icon has one size.
QImage DecodeThumbnail(const QString& FilePath, int Side) {
  QImage picture = DecodePictureFitting(FilePath, {Side, Side});
  if (picture.isNull()) return picture;
  picture = picture.scaled(Side, Side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage canvas(Side, Side, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  QPainter painter(&canvas);
  painter.drawImage((canvas.width() - picture.width()) / 2,
                    (canvas.height() - picture.height()) / 2, picture);
  return canvas;
}

}  // namespace

ThumbnailLoader::ThumbnailLoader(int Side, qint64 Budget, QObject* parent)
    : QObject(parent), FSide(Side), FCache(Budget),
      FStopping(std::make_shared<std::atomic<bool>>(false)) {
  FPool.setMaxThreadCount(Workers);
}

ThumbnailLoader::~ThumbnailLoader() {
  // Stop discipline: no worker may outlive the loader it reports to.
  FStopping->store(true);
  FPool.clear();
  FPool.waitForDone();
}

const QPixmap* ThumbnailLoader::Find(const QString& Key) const { return FCache.object(Key); }

void ThumbnailLoader::Want(const QList<Wish>& Wishes) {
  FQueue = Wishes;
  StartDecodes();
}

void ThumbnailLoader::Forget(const QStringList& Keys) {
  for (const QString& key : Keys) {
    FCache.remove(key);
    FWanted.remove(key);
  }
  FQueue.removeIf([&](const Wish& wish) { return Keys.contains(wish.Key); });
}

void ThumbnailLoader::Clear() {
  FCache.clear();
  FWanted.clear();
  FQueue.clear();
}

void ThumbnailLoader::SetBudget(qint64 Bytes) { FCache.setMaxCost(Bytes); }

void ThumbnailLoader::StartDecodes() {
  while (FRunning < Workers && !FQueue.isEmpty()) {
    const Wish wish = FQueue.takeFirst();
    if (FCache.contains(wish.Key) || FWanted.contains(wish.Key)) continue;
    FWanted.insert(wish.Key);
    ++FRunning;
    ++FDecodes;
    std::shared_ptr<std::atomic<bool>> stopping = FStopping;
    FPool.start([this, stopping, wish, side = FSide] {
      if (stopping->load()) return;
      const QImage image = DecodeThumbnail(wish.Path, side);
      if (stopping->load()) return;
      // Queued to the loader's thread; the destructor waits for this worker first.
      QMetaObject::invokeMethod(this, [this, key = wish.Key, image] { Finished(key, image); },
                                Qt::QueuedConnection);
    });
  }
}

void ThumbnailLoader::Finished(const QString& Key, const QImage& Image) {
  --FRunning;
  // Dropped when the file changed or the folder was left meanwhile.
  if (FWanted.remove(Key)) {
    // Pixmaps belong to the GUI thread, so the conversion happens here.
    auto* thumbnail = new QPixmap(Image.isNull() ? QPixmap() : QPixmap::fromImage(Image));
    FCache.insert(Key, thumbnail, Image.sizeInBytes() + EntryOverhead);
    emit Ready(Key);
  }
  StartDecodes();
}
