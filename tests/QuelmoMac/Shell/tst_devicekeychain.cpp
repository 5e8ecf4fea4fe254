#include "ShellTestSupport.h"

#include <DeviceKeychain.h>
#include <Keychain.h>

#include <QCoroTask>
#include <QTest>

using namespace quelmo;

class TestDeviceKeychain : public QObject {
    Q_OBJECT

    static std::optional<QString> read() { return QCoro::waitFor(DeviceKeychain::read(QStringLiteral("device_id"))); }

private slots:
    void initTestCase() { isolateTestEnvironment(); }
    void cleanup() { QCoro::waitFor(DeviceKeychain::remove(QStringLiteral("device_id"))); }

    void readSaveRemove()
    {
        QCOMPARE(read(), std::nullopt);
        QCoro::waitFor(DeviceKeychain::save(QStringLiteral("first"), QStringLiteral("device_id")));
        QCoro::waitFor(DeviceKeychain::save(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
                                            QStringLiteral("device_id")));
        QCOMPARE(read(), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
        // The item lives under the device service, where a fresh process finds it.
        QCOMPARE(QCoro::waitFor(Keychain::instance().read(QStringLiteral("com.quelmo.device"), QStringLiteral("device_id"))),
                 QByteArray("6F9619FF-8B86-D011-B42D-00C04FC964FF"));

        QCoro::waitFor(DeviceKeychain::remove(QStringLiteral("device_id")));
        QCOMPARE(read(), std::nullopt);
        QCoro::waitFor(DeviceKeychain::remove(QStringLiteral("device_id"))); // a missing item is no error
        QCOMPARE(read(), std::nullopt);
    }

    void invalidUtf8ReadsAsNothing()
    {
        QVERIFY(QCoro::waitFor(Keychain::instance().save(QStringLiteral("com.quelmo.device"), QStringLiteral("device_id"),
                                                         QByteArray("\xff\xfe\x41", 3))));
        QCOMPARE(read(), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestDeviceKeychain)
#include "tst_devicekeychain.moc"
