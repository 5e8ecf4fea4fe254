#include "ImageCache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QStandardPaths>

#include <QCoro/QCoroNetworkReply>

namespace quelmo {
namespace {

ImageCache* g_viewCache = nullptr;

bool isWebUrl(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https");
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(-1) == b.port(-1);
}

QByteArray readSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > ImageCache::kMaxBytes)
        return {};
    return file.readAll();
}

} // namespace

ImageCache& ImageCache::shared()
{
    static ImageCache* cache = new ImageCache(defaultDirectory()); // lives until the process ends
    return *cache;
}

QString ImageCache::defaultDirectory()
{
    const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return caches.isEmpty() ? QString() : caches + QStringLiteral("/quelmo/favicon-cache");
}

ImageCache::ImageCache(QString diskDirectory)
    : m_directory(std::move(diskDirectory))
{
    m_memory.setMaxCost(kMemoryEntries);
    if (!m_directory.isEmpty())
        QDir().mkpath(m_directory);
}

ImageCache::~ImageCache() = default;

void ImageCache::setOnlyFrom(const QUrl& origin)
{
    m_origin = origin;
}

QString ImageCache::key(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded);
}

std::optional<QString> ImageCache::diskPath(const QUrl& url) const
{
    if (m_directory.isEmpty())
        return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(key(url).toUtf8(), QCryptographicHash::Md5);
    return m_directory + u'/' + QString::fromLatin1(digest.toHex());
}

bool ImageCache::inMemory(const QUrl& url) const
{
    return m_memory.contains(key(url));
}

void ImageCache::clearMemory()
{
    m_memory.clear();
}

QCoro::Task<QImage> ImageCache::load(QUrl url)
{
    // Backend data names these URLs: never let it make us read local files or other schemes.
    if (!isWebUrl(url) || (m_origin && !sameOrigin(url, *m_origin)))
        co_return QImage();
    const QString cacheKey = key(url);
    if (const QImage* image = m_memory.object(cacheKey))
        co_return *image;

    const std::optional<QString> path = diskPath(url);
    if (path) {
        const QImage image = QImage::fromData(readSmallFile(*path));
        if (!image.isNull()) {
            m_memory.insert(cacheKey, new QImage(image), 1);
            co_return image;
        }
    }

    if (!m_network) {
        m_network = std::make_unique<QNetworkAccessManager>();
        m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(30000);
    QNetworkReply* reply = m_network->get(request);
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, &tooLarge](qint64 received, qint64 total) {
        if (received > kMaxBytes || total > kMaxBytes) {
            tooLarge = true;
            reply->abort();
        }
    });
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    // An HTTP error status still counts when its body is an image; a transport failure does not.
    const bool transportFailure = !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    if (tooLarge || transportFailure)
        co_return QImage();
    const QByteArray body = reply->readAll();
    if (body.size() > kMaxBytes)
        co_return QImage();
    const QImage image = QImage::fromData(body);
    if (image.isNull())
        co_return QImage();

    m_memory.insert(cacheKey, new QImage(image), 1);
    if (path) {
        QSaveFile file(*path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(body);
            file.commit();
        }
    }
    co_return image;
}

CachedImage::CachedImage(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void CachedImage::setCacheForViews(ImageCache* cache)
{
    g_viewCache = cache;
}

void CachedImage::setUrl(const QUrl& url)
{
    if (m_url == url)
        return;
    m_url = url;
    emit urlChanged();
    if (isComponentComplete())
        startLoad();
}

void CachedImage::setCornerRadius(qreal radius)
{
    if (qFuzzyCompare(m_cornerRadius, radius))
        return;
    m_cornerRadius = radius;
    emit cornerRadiusChanged();
    update();
}

void CachedImage::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    startLoad();
}

void CachedImage::startLoad()
{
    const quint64 generation = ++m_generation; // a newer URL makes earlier loads stale
    if (m_url.isEmpty())
        return;
    ImageCache& cache = g_viewCache ? *g_viewCache : ImageCache::shared();
    QCoro::connect(cache.load(m_url), this, [this, generation](const QImage& image) {
        if (generation != m_generation || image.isNull())
            return;
        const bool had = hasImage();
        m_image = image;
        update();
        if (!had)
            emit hasImageChanged();
    });
}

void CachedImage::paint(QPainter* painter)
{
    if (m_image.isNull())
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame(0, 0, width(), height());
    QPainterPath clip;
    clip.addRoundedRect(frame, m_cornerRadius, m_cornerRadius);
    painter->setClipPath(clip);
    QSizeF fitted = QSizeF(m_image.size()).scaled(frame.size(), Qt::KeepAspectRatio);
    painter->drawImage(QRectF(frame.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), m_image);
}

} // namespace quelmo
