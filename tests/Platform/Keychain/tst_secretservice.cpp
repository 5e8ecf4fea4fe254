#include "Keychain.h"
#include "KeychainFile.h"
#include "SecretService.h"

#include <QTest>

using namespace quelmo;

// Runs on a private session bus with a keyring daemon (see with-keyring.sh).
class SecretServiceTest : public QObject {
    Q_OBJECT
private slots:
    void itemsGoToTheSecretService()
    {
        QVERIFY(SecretService::isReachable());
        auto& keychain = Keychain::instance();
        QVERIFY(keychain.usesSecretService());

        // An item left in the file while the service was away is still read, then moves over.
        KeychainFile file(KeychainFile::defaultPath());
        QVERIFY(file.save("com.quelmo.test", "session", "from-file"));
        QCOMPARE(*QCoro::waitFor(keychain.read("com.quelmo.test", "session")), QByteArray("from-file"));

        QVERIFY(QCoro::waitFor(keychain.save("com.quelmo.test", "session", "first")));
        QVERIFY(QCoro::waitFor(keychain.save("com.quelmo.test", "session", "second"))); // replaces
        QVERIFY(QCoro::waitFor(keychain.save("com.quelmo.test", "other", "kept")));
        QVERIFY(!file.read("com.quelmo.test", "session"));

        const auto direct = QCoro::waitFor(SecretService::read("com.quelmo.test", "session"));
        QVERIFY(direct.ok);
        QCOMPARE(*direct.secret, QByteArray("second"));
        QCOMPARE(*QCoro::waitFor(keychain.read("com.quelmo.test", "session")), QByteArray("second"));

        QVERIFY(QCoro::waitFor(keychain.remove("com.quelmo.test", "session")));
        QVERIFY(!QCoro::waitFor(keychain.read("com.quelmo.test", "session")));
        QCOMPARE(*QCoro::waitFor(keychain.read("com.quelmo.test", "other")), QByteArray("kept"));
    }
};

QTEST_GUILESS_MAIN(SecretServiceTest)
#include "tst_secretservice.moc"
