#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

class QFileSystemWatcher;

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
//   1. logind over the system bus, once connected (never waited for): the user of seat0's
//      active session (`find` only);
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

// Follows the user at the console as it changes: the user of seat0's active session, from logind
// over the system bus (each PropertiesChanged of the seat, such as a new ActiveSession, is a
// reason to look again), or from logind's seat file where logind cannot be asked (the folder is
// watched). Nobody at the console is an answer too: at boot, and between sessions. The bus is
// never waited for: until it answers, the seat file is.
class ConsoleUserWatcher : public QObject {
    Q_OBJECT
public:
    explicit ConsoleUserWatcher(QString seatFile = ConsoleUser::Sources().seatFile, QObject* parent = nullptr);
    ~ConsoleUserWatcher() override;

    // Looks the user up and follows the changes from then on; `userChanged` follows the first
    // answer, even when nobody is there.
    void start();
    bool hasAnswered() const { return m_answered; }
    const std::optional<ConsoleUser>& user() const { return m_user; }

signals:
    void userChanged();

private slots:
    void onSeatChanged();
    void onBusConnected();

private:
    void followSeat();
    QCoro::Task<> lookUp();

    QString m_seatFile;
    std::optional<ConsoleUser> m_user;
    bool m_answered = false;
    bool m_lookingUp = false;
    bool m_again = false;
    QFileSystemWatcher* m_seatWatcher = nullptr;
};

} // namespace quelmo
