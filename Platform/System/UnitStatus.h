#pragma once

#include <QHash>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace quelmo {

// What the service manager says of a unit: its ActiveState and SubState, and of its service the
// Result, the main process and how often it was restarted on its own.
struct UnitStatus {
    QString activeState; // "active", "activating", "deactivating", "inactive", "failed", …
    QString subState;    // "running", "start", "auto-restart", "dead", "failed", …
    QString result;      // "success", "start-limit-hit", "exit-code", "signal", "watchdog", "timeout", …
    qint64 mainPid = 0;  // 0: no main process
    // Automatic restarts since the unit was last started by hand (NRestarts), however long ago.
    quint32 restarts = 0;

    friend bool operator==(const UnitStatus&, const UnitStatus&) = default;
};

// Asks systemd (org.freedesktop.systemd1) about units over the system bus, which every user may
// read, or over the bus at `busAddress`. Each question runs on a worker thread with a connection
// of its own, so a bus that answers slowly or never holds up no event loop; while one question
// of this reader is out, the next one is answered with what the last one found.
class UnitStatusReader {
public:
    explicit UnitStatusReader(QString busAddress = {});
    ~UnitStatusReader();
    UnitStatusReader(const UnitStatusReader&) = delete;
    UnitStatusReader& operator=(const UnitStatusReader&) = delete;

    // None when the service manager cannot be asked or has no such unit loaded.
    QCoro::Task<std::optional<UnitStatus>> status(QString unitName);

    // The question itself, answered on the calling thread (blocks up to a few seconds).
    static std::optional<UnitStatus> ask(const QString& busAddress, const QString& unitName);

private:
    struct Shared;
    QString m_busAddress;
    std::shared_ptr<Shared> m_shared;
};

} // namespace quelmo
