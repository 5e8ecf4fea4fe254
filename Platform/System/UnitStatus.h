#pragma once

#include <QHash>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <optional>

namespace quelmo {

// What the service manager says of a unit: its ActiveState and SubState, and its service's Result.
struct UnitStatus {
    QString activeState; // "active", "activating", "deactivating", "inactive", "failed", …
    QString subState;    // "running", "auto-restart", "dead", "failed", …
    QString result;      // "success", "start-limit-hit", "exit-code", "signal", "watchdog", …

    friend bool operator==(const UnitStatus&, const UnitStatus&) = default;
};

// Reads units' status from the service manager: systemd over the system bus, unless tests put
// another source in place.
class UnitStatusSource {
public:
    virtual ~UnitStatusSource() = default;

    // None when the service manager cannot be asked or has no such unit loaded.
    virtual QCoro::Task<std::optional<UnitStatus>> status(QString unitName) = 0;

    static UnitStatusSource& shared();
    static void setShared(UnitStatusSource* source); // nullptr restores systemd's
};

// org.freedesktop.systemd1 on the system bus; every user may read what it says of a unit.
class SystemdUnitStatus : public UnitStatusSource {
public:
    QCoro::Task<std::optional<UnitStatus>> status(QString unitName) override;
};

// For tests: each unit answers what `set` put in place (none for the others), `delay` after it
// was asked.
class ScriptedUnitStatus : public UnitStatusSource {
public:
    explicit ScriptedUnitStatus(std::chrono::milliseconds delay = std::chrono::milliseconds(0)) : m_delay(delay) {}

    void set(const QString& unitName, std::optional<UnitStatus> status);
    int asked() const { return m_asked; }

    QCoro::Task<std::optional<UnitStatus>> status(QString unitName) override;

private:
    std::chrono::milliseconds m_delay;
    QHash<QString, UnitStatus> m_units;
    int m_asked = 0;
};

} // namespace quelmo
