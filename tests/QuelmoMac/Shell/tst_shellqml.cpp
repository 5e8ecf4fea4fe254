#include "ShellTestSupport.h"

#include <BrowserLauncher.h>
#include <ShellQml.h>

#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The screens bind to these types: the module must load with every one of them.
class TestShellQml : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { isolateTestEnvironment(); }

    void screensCanBindToTheServices()
    {
        QQmlEngine engine;
        quelmo::prepareShellEngine(engine);
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQml
            import Quelmo.Shell
            QtObject {
                property bool protectionOn: DNSProxyManager.isEnabled && ContentFilterManager.isEnabled
                property bool switching: DNSProxyManager.isLoading
                property bool installed: SystemExtensionActivator.state === SystemExtensionActivator.Activated
                property bool signedIn: MacAuthService.isAuthenticated
                property bool loading: MacAuthService.isLoading
                property bool provisioning: setup.isProvisioning
                property MacDNSSetupViewModel setup: MacDNSSetupViewModel {}
            }
        )", QUrl(QStringLiteral("qrc:/test.qml")));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        QCOMPARE(object->property("protectionOn").toBool(), false);
        QCOMPARE(object->property("installed").toBool(), false);
        QCOMPARE(object->property("signedIn").toBool(), false);
        QCOMPARE(object->property("loading").toBool(), true);
        QCOMPARE(object->property("provisioning").toBool(), false);
    }

    // The window's links: only web pages go to the opener; the address of one no browser could
    // open is kept until dismissed or until a later page opens.
    void linksKeepTheAddressNoBrowserOpened()
    {
        QList<QUrl> asked;
        bool opens = false;
        quelmo::BrowserLauncher launcher([&](const QUrl& url, QObject*, std::function<void()> failed) {
            asked << url;
            if (!opens)
                failed();
        });
        launcher.open(QUrl(QStringLiteral("file:///etc/passwd")));
        launcher.open(QUrl(QStringLiteral("javascript:alert(1)")));
        launcher.open(QUrl(QStringLiteral("https:///no-host")));
        QVERIFY(asked.isEmpty());

        launcher.open(QUrl(QStringLiteral("https://quelmo.example/privacy")));
        QCOMPARE(launcher.unopenedAddress(), QStringLiteral("https://quelmo.example/privacy"));
        launcher.dismiss();
        QCOMPARE(launcher.unopenedAddress(), QString());
        launcher.open(QUrl(QStringLiteral("https://quelmo.example/terms")));
        opens = true;
        launcher.open(QUrl(QStringLiteral("http://quelmo.example/support")));
        QCOMPARE(launcher.unopenedAddress(), QString());
        QCOMPARE(asked.size(), 3);
    }

    // With the desktop's own opener: none on the path, or one that finds no browser behind it.
    void linksThatTheDesktopCannotOpen()
    {
        const QByteArray path = qgetenv("PATH");
        const QByteArray browser = qgetenv("BROWSER");
        const auto restore = qScopeGuard([&] {
            qputenv("PATH", path);
            if (!browser.isNull())
                qputenv("BROWSER", browser);
        });
        qunsetenv("BROWSER");
        QTemporaryDir programs;
        qputenv("PATH", QFile::encodeName(programs.path()));
        {
            quelmo::BrowserLauncher launcher;
            launcher.open(QUrl(QStringLiteral("https://quelmo.example/privacy")));
            QTRY_COMPARE(launcher.unopenedAddress(), QStringLiteral("https://quelmo.example/privacy"));
        }
        QFile opener(programs.filePath(QStringLiteral("xdg-open")));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        opener.write("#!/bin/sh\necho \"no method available for opening $1\" >&2\nexit 3\n");
        opener.close();
        opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        quelmo::BrowserLauncher launcher;
        launcher.open(QUrl(QStringLiteral("https://quelmo.example/terms")));
        QTRY_COMPARE(launcher.unopenedAddress(), QStringLiteral("https://quelmo.example/terms"));
    }
};

QTEST_GUILESS_MAIN(TestShellQml)
#include "tst_shellqml.moc"
