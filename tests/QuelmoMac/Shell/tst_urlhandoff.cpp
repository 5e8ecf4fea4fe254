#include "ShellTestSupport.h"

#include <UrlHandoff.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quelmo;


class TestUrlHandoff : public QObject {
    Q_OBJECT

private slots:
    void findsTheUrlAmongTheArguments()
    {
        const QUrl url(QStringLiteral("quelmo-mac://auth-callback?access_token=a&refresh_token=r&state=s"));
        QCOMPARE(UrlHandoff::urlArgument({QStringLiteral("quelmo"), url.toString()}), url);
        QCOMPARE(UrlHandoff::urlArgument({QStringLiteral("quelmo-mac://x")}), std::nullopt); // the program itself
        QCOMPARE(UrlHandoff::urlArgument({QStringLiteral("quelmo"), QStringLiteral("--verbose")}), std::nullopt);
    }

    void handsTheUrlToTheRunningProcess()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.socket"));
        QVERIFY(!UrlHandoff::sendToRunningInstance(QUrl(QStringLiteral("quelmo-mac://auth-callback")), path, 500));

        UrlHandoff running(path);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &UrlHandoff::urlReceived);

        const QUrl url(QStringLiteral("quelmo-mac://auth-callback?access_token=a%2Bb&refresh_token=r&state=s"));
        QVERIFY(handOverUrl(url, path));
        QTRY_COMPARE(received.count(), 1);
        QCOMPARE(received.first().first().toUrl(), url);

        // Only one process receives: a second one cannot take the socket over.
        UrlHandoff second(path);
        QVERIFY(!second.listen());
        QVERIFY(running.isListening());
    }

    void asksTheRunningProcessToShowItself()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.socket"));
        QVERIFY(!UrlHandoff::activateRunningInstance(path, 500));

        UrlHandoff running(path);
        QVERIFY(running.listen());
        QSignalSpy activated(&running, &UrlHandoff::activationRequested);
        QSignalSpy received(&running, &UrlHandoff::urlReceived);
        auto sent = std::async(std::launch::async, [=] { return UrlHandoff::activateRunningInstance(path); });
        while (sent.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QVERIFY(sent.get());
        QTRY_COMPARE(activated.count(), 1);
        QCOMPARE(received.count(), 0);
    }

    void replacesTheSocketOfAProcessThatDied()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("app.socket"));
        // A bound socket file nobody listens on any more.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(path));

        UrlHandoff running(path);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &UrlHandoff::urlReceived);
        QVERIFY(handOverUrl(QUrl(QStringLiteral("quelmo-mac://auth-callback?x=1")), path));
        QTRY_COMPARE(received.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestUrlHandoff)
#include "tst_urlhandoff.moc"
