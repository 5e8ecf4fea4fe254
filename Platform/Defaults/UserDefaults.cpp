#include "UserDefaults.h"

#include <QStandardPaths>

namespace quelmo {

UserDefaults::UserDefaults(const QString& filePath, QObject* parent)
    : QObject(parent), m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

UserDefaults& UserDefaults::standard()
{
    static UserDefaults* defaults = new UserDefaults(
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/quelmo/quelmo.conf"));
    return *defaults;
}

QVariant UserDefaults::value(const QString& key, const QVariant& fallback) const
{
    return m_settings->value(key, fallback);
}

QString UserDefaults::string(const QString& key, const QString& fallback) const
{
    return m_settings->value(key, fallback).toString();
}

bool UserDefaults::boolean(const QString& key, bool fallback) const
{
    return m_settings->value(key, fallback).toBool();
}

void UserDefaults::setValue(const QString& key, const QVariant& value)
{
    if (m_settings->contains(key) && m_settings->value(key) == value)
        return;
    m_settings->setValue(key, value);
    m_settings->sync();
    emit valueChanged(key);
}

void UserDefaults::remove(const QString& key)
{
    if (!m_settings->contains(key))
        return;
    m_settings->remove(key);
    m_settings->sync();
    emit valueChanged(key);
}

} // namespace quelmo
