#pragma once

#include <QCache>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace quelmo {

// Small remote images (favicons, service icons): decoded images in memory (200 entries), the
// downloaded bytes on disk in one file per URL named by the MD5 of the URL, then the network.
// Only http and https URLs are loaded, and bodies over 1 MiB are dropped. Failures are silent.
// Other people's rows name these URLs, so the application's cache loads only from the favicon
// service (`setOnlyFrom`): a partner cannot make this app contact an address of their choosing.
class ImageCache
{
public:
    static constexpr int kMemoryEntries = 200;
    static constexpr qint64 kMaxBytes = 1024 * 1024;

    // The one cache of the application, on first use, with its disk folder under the user's caches.
    static ImageCache& shared();
    static QString defaultDirectory();

    // An empty `diskDirectory` keeps images in memory only.
    explicit ImageCache(QString diskDirectory);
    ~ImageCache();

    // From now on, URLs of another scheme, host or port than `origin`'s give a null image.
    void setOnlyFrom(const QUrl& origin);

    // The image of `url`, or a null image when it cannot be had.
    QCoro::Task<QImage> load(QUrl url);

    // The disk file of `url`, or none when the cache has no folder.
    std::optional<QString> diskPath(const QUrl& url) const;
    bool inMemory(const QUrl& url) const;
    void clearMemory();

private:
    static QString key(const QUrl& url);
    QCache<QString, QImage> m_memory;
    QString m_directory;
    std::optional<QUrl> m_origin;
    std::unique_ptr<QNetworkAccessManager> m_network;
};

// The image part of CachedAsyncImage: loads `url` through the shared cache and draws it scaled to
// fit, clipped to a rounded rectangle. A new URL keeps the previous image until its own arrives.
class CachedImage : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(qreal cornerRadius READ cornerRadius WRITE setCornerRadius NOTIFY cornerRadiusChanged)
    Q_PROPERTY(bool hasImage READ hasImage NOTIFY hasImageChanged)
public:
    explicit CachedImage(QQuickItem* parent = nullptr);
    QUrl url() const { return m_url; }
    void setUrl(const QUrl& url);
    qreal cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(qreal radius);
    bool hasImage() const { return !m_image.isNull(); }
    void paint(QPainter* painter) override;

    // Tests and the gallery point views at their own cache.
    static void setCacheForViews(ImageCache* cache);

signals:
    void urlChanged();
    void cornerRadiusChanged();
    void hasImageChanged();

protected:
    void componentComplete() override;

private:
    void startLoad();
    QUrl m_url;
    qreal m_cornerRadius = 0;
    QImage m_image;
    quint64 m_generation = 0;
};

} // namespace quelmo
