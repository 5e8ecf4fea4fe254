#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quelmo {

// Where each step of the console user's look-up looks; tests point them elsewhere.
struct ConsoleUserSources {
    bool useLogind = true;
    QString seatFile = QStringLiteral("/run/systemd/seats/seat0");
    bool useSudoUid = true;
    bool useProcessUser = true;
};

// The user at the machine's console: the daemons read that user's shared settings and watch that
// user's configurations.
//
// Looked up in this order, the first that answers wins:
//   1. logind over the system bus: the user of seat0's active session (`find` only);
//   2. logind's seat file (/run/systemd/seats/seat0, ACTIVE_UID=): the same answer without a bus;
//   3. SUDO_UID: a person running a daemon by hand through sudo;
//   4. the user of this process.
// A uid that has no account entry is skipped.
struct ConsoleUser {
    uint uid = 0;
    QString name;
    QString home;

    bool operator==(const ConsoleUser&) const = default;

    using Sources = ConsoleUserSources;

    static QCoro::Task<std::optional<ConsoleUser>> find(Sources sources = {});
    // Steps 2 to 4: never touches the bus, never blocks.
    static std::optional<ConsoleUser> current(const Sources& sources = {});
    // The account entry of `uid`.
    static std::optional<ConsoleUser> forUid(uint uid);
    // ACTIVE_UID of a logind seat file's text.
    static std::optional<uint> activeUidInSeatFile(const QByteArray& text);
};

} // namespace quelmo
