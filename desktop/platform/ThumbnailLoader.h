// Thumbnails for the file views: decoded on a small pool of worker threads,
// only for what the view asks for, and kept in a cache bounded in bytes that
// lets the least recently used go first.
//
// A folder of tens of thousands of photos must neither be decoded whole nor
// held whole: the view asks for the rows it shows, and a wish that scrolled
// away before a worker took it is dropped.
#pragma once

#include <QCache>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>

class ThumbnailLoader : public QObject {
  Q_OBJECT

 public:
  struct Wish {
    QString Key;   // names the file's contents: path, size, modification time
    QString Path;
  };

  // Side: the square the thumbnails are drawn into. Budget: cache size in bytes.
  ThumbnailLoader(int Side, qint64 Budget, QObject* parent = nullptr);
  ~ThumbnailLoader() override;

  // The cached thumbnail of Key, now counted as most recently used: nullptr
  // when it is not decoded (yet); a null pixmap when the file could not be
  // decoded.
  const QPixmap* Find(const QString& Key) const;
  bool Contains(const QString& Key) const { return FCache.contains(Key); }

  // What to decode next, in this order; older wishes that no worker has taken
  // yet are dropped.
  void Want(const QList<Wish>& Wishes);
  // Keys whose files went or changed: their thumbnails are dropped, and so is
  // the result of a decode of them that is still running.
  void Forget(const QStringList& Keys);
  // Another folder: drops everything, running decodes included.
  void Clear();

  void SetBudget(qint64 Bytes);
  qint64 Budget() const { return FCache.maxCost(); }
  qint64 CachedBytes() const { return FCache.totalCost(); }
  qsizetype CachedCount() const { return FCache.size(); }
  // Decodes started so far.
  int Decodes() const { return FDecodes; }
  // True while wishes wait or decodes run.
  bool Busy() const { return FRunning > 0 || !FQueue.isEmpty(); }

 signals:
  // A decode of Key has ended and its result is cached (on the owner's thread).
  void Ready(const QString& Key);

 private:
  void StartDecodes();
  void Finished(const QString& Key, const QImage& Image);

  int FSide;
  mutable QCache<QString, QPixmap> FCache;
  QList<Wish> FQueue;
  QSet<QString> FWanted;  // keys being decoded whose results are still wanted
  int FRunning = 0;
  int FDecodes = 0;
  QThreadPool FPool;
  std::shared_ptr<std::atomic<bool>> FStopping;
};
