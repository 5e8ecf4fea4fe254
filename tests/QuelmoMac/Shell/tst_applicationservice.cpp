// The application's service on a private session bus, called by other connections of this process
// and by gdbus, a launcher of the desktop's own, running as another user.
#include "ShellTestSupport.h"

#include <ApplicationService.h>
#include <PrivateBus.h>

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace quelmo;

namespace {

QDBusMessage applicationCall(const QString& method, const QVariantList& arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(ApplicationService::serviceName, ApplicationService::objectPath,
                                                       QStringLiteral("org.freedesktop.Application"), method);
    call.setArguments(arguments);
    return call;
}

} // namespace

class TestApplicationService : public QObject {
    Q_OBJECT

private slots:
    void findsTheUrlAmongTheArguments()
    {
        const QUrl url(QStringLiteral("quelmo-mac://auth-callback?access_token=a&refresh_token=r&state=s"));
        QCOMPARE(ApplicationService::urlArgument({QStringLiteral("quelmo"), url.toString()}), url);
        QCOMPARE(ApplicationService::urlArgument({QStringLiteral("quelmo-mac://x")}), std::nullopt); // the program itself
        QCOMPARE(ApplicationService::urlArgument({QStringLiteral("quelmo"), QStringLiteral("--verbose")}), std::nullopt);
    }

    // One process holds the name; later ones reach it with Activate and Open, and what Open
    // carries that is not this application's URL is dropped.
    void theRunningProcessTakesActivationAndUrls()
    {
        PrivateBus bus;
        QUELMO_REQUIRE_BUS(bus);
        const auto leave = qScopeGuard([] {
            QDBusConnection::disconnectFromBus(QStringLiteral("running"));
            QDBusConnection::disconnectFromBus(QStringLiteral("later"));
        });
        QDBusConnection later = QDBusConnection::connectToBus(bus.address(), QStringLiteral("later"));
        QVERIFY(!ApplicationService::activateRunningInstance(later, 2000)); // nobody runs yet

        ApplicationService running(QDBusConnection::connectToBus(bus.address(), QStringLiteral("running")));
        QVERIFY(running.registerService());
        ApplicationService second(later);
        QVERIFY(!second.registerService());

        QSignalSpy activated(&running, &ApplicationService::activationRequested);
        QSignalSpy received(&running, &ApplicationService::urlReceived);
        const QUrl url(QStringLiteral("quelmo-mac://auth-callback?access_token=a%2Bb&refresh_token=r&state=s"));
        QVERIFY(handOverUrl(url, bus.address()));
        QTRY_COMPARE(received.count(), 1);
        QCOMPARE(received.first().first().toUrl(), url);

        const QString oversized = QStringLiteral("quelmo-mac://auth-callback?state=") + QString(ApplicationService::maxUrlLength, u'x');
        QDBusMessage open = applicationCall(QStringLiteral("Open"),
                                            {QStringList{QStringLiteral("https://quelmo.test/"), QStringLiteral("quelmo-mac://a b%"),
                                                         oversized},
                                             QVariantMap()});
        later.asyncCall(open);
        QDBusMessage action = applicationCall(QStringLiteral("ActivateAction"), {QStringLiteral("x"), QVariantList(), QVariantMap()});
        QDBusPendingCall refused = later.asyncCall(action);
        QDBusPendingCall activation = later.asyncCall(applicationCall(QStringLiteral("Activate"), {QVariantMap()}));
        QTRY_VERIFY(activation.isFinished());
        QVERIFY(!activation.isError());
        QCOMPARE(activated.count(), 1);
        QVERIFY(refused.isFinished() && refused.isError());
        QCOMPARE(received.count(), 1);
    }

    // Where a bus lets other users in, their requests are refused.
    void anotherUsersProcessIsRefused()
    {
        if (::getuid() != 0)
            QSKIP("playing another user needs root");
        const QString gdbus = QStandardPaths::findExecutable(QStringLiteral("gdbus"));
        if (gdbus.isEmpty())
            QSKIP("gdbus is not installed");
        QTemporaryDir dir;
        const QString config = dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A session bus as the desktop's, but open to every local user.
        file.write("<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:tmpdir=/tmp</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow user=\"*\"/>\n"
                   "    <allow send_destination=\"*\"/>\n"
                   "    <allow receive_sender=\"*\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
        file.close();
        PrivateBus bus(config);
        QUELMO_REQUIRE_BUS(bus);
        const auto leave = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("running")); });
        ApplicationService running(QDBusConnection::connectToBus(bus.address(), QStringLiteral("running")));
        QVERIFY(running.registerService());
        QSignalSpy activated(&running, &ApplicationService::activationRequested);

        auto call = [&](uid_t uid) {
            QProcess launcher;
            launcher.setChildProcessModifier([uid] {
                if (::setgid(uid) != 0 || ::setuid(uid) != 0)
                    ::_exit(99);
            });
            launcher.start(gdbus, {QStringLiteral("call"), QStringLiteral("--address"), bus.address(), QStringLiteral("--dest"),
                                   ApplicationService::serviceName, QStringLiteral("--object-path"), ApplicationService::objectPath,
                                   QStringLiteral("--method"), QStringLiteral("org.freedesktop.Application.Activate"),
                                   QStringLiteral("{}")});
            // This thread serves the call while gdbus waits for the answer.
            while (launcher.state() != QProcess::NotRunning && !launcher.waitForFinished(5))
                QCoreApplication::processEvents();
            return std::pair(launcher.exitCode(), QString::fromUtf8(launcher.readAllStandardError()));
        };
        const auto [refusedCode, refusedError] = call(65534);
        QVERIFY2(refusedCode != 0 && refusedError.contains(QLatin1String("AccessDenied")), qPrintable(refusedError));
        QCOMPARE(activated.count(), 0);
        const auto [acceptedCode, acceptedError] = call(::getuid());
        QVERIFY2(acceptedCode == 0, qPrintable(acceptedError));
        QCOMPARE(activated.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestApplicationService)
#include "tst_applicationservice.moc"
