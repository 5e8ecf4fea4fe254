#pragma once

#include <QObject>
#include <QSettings>
#include <QVariant>

#include <memory>

namespace quelmo {

// The application's own preferences ("macAppearance", "hasSeenIntro"): QSettings in the app's
// config folder, with a signal on every change so bound views follow.
class UserDefaults : public QObject {
    Q_OBJECT
public:
    // A store in `filePath` (tests); the standard one is `standard()`.
    explicit UserDefaults(const QString& filePath, QObject* parent = nullptr);

    // $XDG_CONFIG_HOME/quelmo/quelmo.conf, created on first use.
    static UserDefaults& standard();

    QVariant value(const QString& key, const QVariant& fallback = {}) const;
    QString string(const QString& key, const QString& fallback = {}) const;
    bool boolean(const QString& key, bool fallback = false) const;

    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

signals:
    void valueChanged(const QString& key);

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace quelmo
