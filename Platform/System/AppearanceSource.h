#pragma once

#include <QCoroTask>
#include <QObject>

class QDBusVariant;

namespace quelmo {

// Whether the desktop draws dark: the desktop portal's "color-scheme" setting, followed as it
// changes; where no portal answers, or it states no preference, the application palette's
// lightness decides. False until the first answer arrives, shortly after creation.
class AppearanceSource : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDark READ isDark NOTIFY isDarkChanged)
public:
    explicit AppearanceSource(QObject* parent = nullptr);

    bool isDark() const { return m_isDark; }

    // "color-scheme": 1 prefers dark, 2 prefers light, 0 has no preference.
    enum class Scheme { NoPreference = 0, Dark = 1, Light = 2 };

signals:
    void isDarkChanged(bool isDark);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    QCoro::Task<> readPortal();
    void apply(std::optional<uint> scheme);
    void setDark(bool dark);
    static bool paletteIsDark();

    bool m_isDark = false;
    std::optional<uint> m_scheme; // what the portal last said
};

} // namespace quelmo
