#include "SessionBusTestCase.h"

#include <AppearanceSource.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

using namespace quelmo;

namespace {

// The desktop portal's settings, with the double-wrapped answer of its Read method.
class FakePortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint colorScheme = 1;

    void change(QDBusConnection bus, const QString& group, const QString& key, uint value)
    {
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            colorScheme = value;
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        bus.send(signal);
    }

public slots:
    QDBusVariant Read(const QString& group, const QString& key)
    {
        if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return {};
        return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme)));
    }
};

const QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
    return palette;
}

const QPalette lightPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(240, 240, 240));
    palette.setColor(QPalette::WindowText, QColor(10, 10, 10));
    return palette;
}

} // namespace

class TestAppearanceSource : public SessionBusTestCase {
    Q_OBJECT

private slots:
    void cleanup() { QGuiApplication::setPalette(lightPalette()); }

    // First, in a process that has not used D-Bus yet, like the application at launch. The bus
    // starts the portal on first use, so it often comes up after the application asked: its
    // later changes are followed all the same.
    void followsAPortalThatStartsLater()
    {
        AppearanceSource source;
        QDBusConnection bus = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("late-portal"));
        const auto leave = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("late-portal")); });
        FakePortalSettings portal;
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        // The source's match rule reaches the bus on its own time: a change sent before it is in
        // place is nobody's, so the portal repeats it until one is heard.
        const auto changedToDark = [&] {
            portal.change(bus, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1);
            return source.isDark();
        };
        QTRY_VERIFY_WITH_TIMEOUT(changedToDark(), 10000);
    }

    // No portal on the bus: the palette decides, and is followed.
    void followsThePaletteWithoutAPortal()
    {
        QGuiApplication::setPalette(darkPalette());
        AppearanceSource source;
        QSignalSpy spy(&source, &AppearanceSource::isDarkChanged);
        QTRY_VERIFY_WITH_TIMEOUT(source.isDark(), 10000);
        spy.clear();
        QGuiApplication::setPalette(lightPalette());
        QTRY_VERIFY_WITH_TIMEOUT(!source.isDark(), 10000);
        QCOMPARE(spy.size(), 1);
    }

    void followsThePortal()
    {
        QDBusConnection bus = QDBusConnection::connectToBus(m_bus.address(), QStringLiteral("fake-portal"));
        FakePortalSettings portal;
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

        // Dark at launch: true shortly after creation, with no change needed.
        AppearanceSource source;
        QVERIFY(!source.isDark());
        QSignalSpy spy(&source, &AppearanceSource::isDarkChanged);
        QTRY_VERIFY_WITH_TIMEOUT(source.isDark(), 10000);
        spy.clear();

        portal.change(bus, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 2);
        QTRY_VERIFY_WITH_TIMEOUT(!source.isDark(), 10000);
        // Other settings are not the colour scheme.
        portal.change(bus, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 1);
        portal.change(bus, QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 1);
        portal.change(bus, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(source.isDark(), 10000);
        QCOMPARE(spy.size(), 2);

        // A stated preference wins over the palette; "no preference" leaves it to the palette.
        QGuiApplication::setPalette(lightPalette());
        QTest::qWait(20);
        QVERIFY(source.isDark());
        QGuiApplication::setPalette(darkPalette());
        portal.change(bus, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 0);
        QTest::qWait(50);
        QVERIFY(source.isDark());
        QGuiApplication::setPalette(lightPalette());
        QTRY_VERIFY_WITH_TIMEOUT(!source.isDark(), 10000);

        bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }
};

QTEST_MAIN(TestAppearanceSource)
#include "tst_appearancesource.moc"
