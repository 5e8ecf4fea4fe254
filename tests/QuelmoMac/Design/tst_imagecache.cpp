#include "ImageCache.h"
#include "TinyHttpServer.h"

#include <QCryptographicHash>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <QCoro/QCoroTask>

using namespace quelmo;

class ImageCacheTest : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_dir.emplace();
        m_server.emplace();
        m_server->setAnswer("/a.png", {200, "image/png", solidPng(Qt::red)});
        m_server->setAnswer("/A.png", {200, "image/png", solidPng(Qt::blue)});
        m_server->setAnswer("/error", {404, "text/html", "<html><body>Not Found</body></html>"});
        m_server->setAnswer("/huge.png", {200, "image/png", solidPng(Qt::green) + QByteArray(1024 * 1024 + 1, '\0')});
        m_server->setAnswer("/redirect", {302, "text/plain", ""});
    }

    void loadsOnceThenFromMemoryThenFromDiskAfterARelaunch()
    {
        const QUrl url(m_server->url("/a.png"));
        {
            ImageCache cache(m_dir->path());
            const QImage first = QCoro::waitFor(cache.load(url));
            QVERIFY(!first.isNull());
            QCOMPARE(first.pixelColor(0, 0), QColor(Qt::red));
            QCOMPARE(m_server->requests("/a.png"), 1);

            // The file is named by the MD5 of the URL text, in lower-case hexadecimal.
            const QString expected = m_dir->path() + '/'
                + QCryptographicHash::hash(url.toString().toUtf8(), QCryptographicHash::Md5).toHex();
            QCOMPARE(cache.diskPath(url).value(), expected);
            QVERIFY(QFile::exists(expected));

            // Deleting the file of an image held in memory changes nothing.
            QFile::remove(expected);
            QVERIFY(!QCoro::waitFor(cache.load(url)).isNull());
            QCOMPARE(m_server->requests("/a.png"), 1);

            // Once evicted, it is downloaded again and the file rewritten.
            cache.clearMemory();
            QVERIFY(!QCoro::waitFor(cache.load(url)).isNull());
            QCOMPARE(m_server->requests("/a.png"), 2);
            QVERIFY(QFile::exists(expected));
        }
        ImageCache relaunched(m_dir->path());
        QCOMPARE(QCoro::waitFor(relaunched.load(url)).pixelColor(0, 0), QColor(Qt::red));
        QCOMPARE(m_server->requests("/a.png"), 2);
        QVERIFY(relaunched.inMemory(url));
    }

    void urlsDifferingInCaseHaveTheirOwnFiles()
    {
        ImageCache cache(m_dir->path());
        const QUrl lower(m_server->url("/a.png")), upper(m_server->url("/A.png"));
        QCOMPARE(QCoro::waitFor(cache.load(lower)).pixelColor(0, 0), QColor(Qt::red));
        QCOMPARE(QCoro::waitFor(cache.load(upper)).pixelColor(0, 0), QColor(Qt::blue));
        QVERIFY(cache.diskPath(lower) != cache.diskPath(upper));
    }

    void failuresLeaveNothingBehind_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("html error page") << "/error";
        QTest::newRow("over one mebibyte") << "/huge.png";
        QTest::newRow("redirect without a target") << "/redirect";
    }

    void failuresLeaveNothingBehind()
    {
        QFETCH(QString, path);
        ImageCache cache(m_dir->path());
        const QUrl url(m_server->url(path));
        QVERIFY(QCoro::waitFor(cache.load(url)).isNull());
        QCOMPARE(m_server->requests(path), 1);
        QVERIFY(!QFile::exists(cache.diskPath(url).value()));
        QVERIFY(!cache.inMemory(url));
    }

    void onlyWebUrlsAreLoaded()
    {
        // A local image that a hostile row could point at.
        const QString local = m_dir->filePath("local.png");
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(solidPng(Qt::red));
        file.close();

        ImageCache cache(m_dir->path());
        for (const QUrl& url : {QUrl::fromLocalFile(local), QUrl("qrc:/quelmo/icons/plus.svg"),
                                QUrl("data:image/png;base64," + solidPng(Qt::red).toBase64()), QUrl(), QUrl("http://")})
            QVERIFY2(QCoro::waitFor(cache.load(url)).isNull(), qPrintable(url.toString()));
    }

    void theAppsCacheLoadsOnlyFromTheFaviconService()
    {
        // Another person's row may name any address; only the service's own are fetched.
        TinyHttpServer elsewhere;
        elsewhere.setAnswer("/a.png", {200, "image/png", solidPng(Qt::red)});
        const QUrl service(m_server->url("/a.png"));
        ImageCache cache(m_dir->path());
        cache.setOnlyFrom(QUrl(m_server->url("")));
        QVERIFY(!QCoro::waitFor(cache.load(service)).isNull());

        QUrl otherScheme = service;
        otherScheme.setScheme("https");
        QUrl otherHost = service;
        otherHost.setHost("localhost");
        for (const QUrl& url : {QUrl(elsewhere.url("/a.png")), otherScheme, otherHost})
            QVERIFY2(QCoro::waitFor(cache.load(url)).isNull(), qPrintable(url.toString()));
        QCOMPARE(elsewhere.requests("/a.png"), 0);
        QCOMPARE(m_server->requests("/a.png"), 1);
    }

    void evictedImagesComeBackFromDisk()
    {
        ImageCache cache(m_dir->path());
        const int count = ImageCache::kMemoryEntries + 20;
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("/many/%1.png").arg(i);
            m_server->setAnswer(path, {200, "image/png", solidPng(QColor::fromHsv(i % 360, 200, 200))});
            QVERIFY(!QCoro::waitFor(cache.load(QUrl(m_server->url(path)))).isNull());
        }
        const QUrl first(m_server->url("/many/0.png"));
        QVERIFY(!cache.inMemory(first));
        QCOMPARE(QCoro::waitFor(cache.load(first)).pixelColor(0, 0).rgb(), QColor::fromHsv(0, 200, 200).rgb());
        QCOMPARE(m_server->requests("/many/0.png"), 1);
    }

    void withoutAFolderItWorksInMemory()
    {
        ImageCache cache{QString()};
        const QUrl url(m_server->url("/a.png"));
        QVERIFY(!cache.diskPath(url).has_value());
        QVERIFY(!QCoro::waitFor(cache.load(url)).isNull());
        QVERIFY(!QCoro::waitFor(cache.load(url)).isNull());
        QCOMPARE(m_server->requests("/a.png"), 1);
    }

    void viewShowsTheImageAndKeepsItUntilTheNextArrives()
    {
        ImageCache cache(m_dir->path());
        CachedImage::setCacheForViews(&cache);
        CachedImage view;
        QSignalSpy arrived(&view, &CachedImage::hasImageChanged);
        view.setUrl(QUrl(m_server->url("/a.png")));
        QTRY_VERIFY(view.hasImage());
        // A URL that fails keeps the image shown so far.
        view.setUrl(QUrl(m_server->url("/error")));
        QTRY_COMPARE(m_server->requests("/error"), 1);
        QTest::qWait(50);
        QVERIFY(view.hasImage());
        QCOMPARE(arrived.count(), 1);
        CachedImage::setCacheForViews(nullptr);
    }

private:
    std::optional<QTemporaryDir> m_dir;
    std::optional<TinyHttpServer> m_server;
};

QTEST_MAIN(ImageCacheTest)
#include "tst_imagecache.moc"
