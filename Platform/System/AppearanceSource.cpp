#include "AppearanceSource.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QPointer>

#include <QCoroDBusPendingReply>

namespace quelmo {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// Read wraps its value in one variant more than SettingChanged does: unwrap all of them.
std::optional<uint> schemeIn(QVariant value)
{
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok ? std::optional(scheme) : std::nullopt;
}

} // namespace

AppearanceSource::AppearanceSource(QObject* parent) : QObject(parent)
{
    if (auto* app = QCoreApplication::instance())
        app->installEventFilter(this);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // QtDBus finds the slot's argument types by name, and a process that has not used
        // QDBusVariant yet has no such name: the connection would fail and no change arrive.
        qRegisterMetaType<QDBusVariant>();
        bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(onSettingChanged(QString, QString, QDBusVariant)));
        readPortal();
    } else {
        apply(std::nullopt);
    }
}

QCoro::Task<> AppearanceSource::readPortal()
{
    QPointer<AppearanceSource> self(this);
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    call << appearanceGroup << colorSchemeKey;
    const QDBusPendingReply<QDBusVariant> reply =
        co_await QDBusPendingReply<QDBusVariant>(QDBusConnection::sessionBus().asyncCall(call, 5000));
    if (!self)
        co_return;
    apply(reply.isError() ? std::nullopt : schemeIn(QVariant::fromValue(reply.value())));
}

void AppearanceSource::onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value)
{
    if (group == appearanceGroup && key == colorSchemeKey)
        apply(schemeIn(value.variant()));
}

void AppearanceSource::apply(std::optional<uint> scheme)
{
    m_scheme = scheme;
    if (scheme == uint(Scheme::Dark))
        setDark(true);
    else if (scheme == uint(Scheme::Light))
        setDark(false);
    else
        setDark(paletteIsDark());
}

bool AppearanceSource::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance()
        && m_scheme.value_or(0) != uint(Scheme::Dark) && m_scheme.value_or(0) != uint(Scheme::Light))
        setDark(paletteIsDark());
    return QObject::eventFilter(watched, event);
}

bool AppearanceSource::paletteIsDark()
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

void AppearanceSource::setDark(bool dark)
{
    if (m_isDark == dark)
        return;
    m_isDark = dark;
    emit isDarkChanged(dark);
}

} // namespace quelmo
