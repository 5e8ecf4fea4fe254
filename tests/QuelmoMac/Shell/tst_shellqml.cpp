#include "ShellTestSupport.h"

#include <ShellQml.h>

#include <QQmlComponent>
#include <QQmlEngine>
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
};

QTEST_GUILESS_MAIN(TestShellQml)
#include "tst_shellqml.moc"
