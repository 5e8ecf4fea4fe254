#include "NotDnsSenders.h"

#include "Logger.h"

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("capture"));
    return logger;
}

QByteArray keyOf(const UdpEndpoint& from)
{
    return QByteArray(reinterpret_cast<const char*>(&from.storage), qsizetype(from.length));
}

// A program names itself (prctl): nothing of its name may start a line of the log's own.
QString printable(QString name)
{
    for (QChar& c : name) {
        if (!c.isPrint())
            c = u'?';
    }
    return name;
}

} // namespace

NotDnsSenders::NotDnsSenders(Identify identify, Clock now) : m_identify(std::move(identify)), m_now(std::move(now)) {}

void NotDnsSenders::saw(const UdpEndpoint& from)
{
    // Every check before the look-up costs no system call: a flood is turned away here.
    QByteArray key = keyOf(from);
    if (m_recent.contains(key))
        return;
    const auto now = m_now();
    if (now < m_nextLookUp)
        return; // its next datagram may be looked up
    m_nextLookUp = now + lookUpEvery;
    if (m_recentOrder.size() >= size_t(sendersRemembered)) {
        m_recent.remove(m_recentOrder.front());
        m_recentOrder.pop_front();
    }
    m_recent.insert(key);
    m_recentOrder.push_back(std::move(key));

    const std::optional<Sender> sender = m_identify ? m_identify(from) : std::nullopt;
    if (!sender)
        return;
    const QString told = QStringLiteral("%1 %2").arg(sender->uid).arg(sender->program);
    if (m_told.contains(told))
        return;
    if (m_told.size() >= namesInAll) {
        if (!std::exchange(m_saidAllNamed, true))
            log().notice(QStringLiteral("More programs send datagrams to port 53 that are not DNS messages; they are no longer named"));
        return;
    }
    // Every user it holds has a program named: as bounded as those.
    int& names = m_namesOfUser[sender->uid];
    if (names >= namesPerUser) {
        if (names == namesPerUser) {
            ++names;
            log().notice(QStringLiteral("More programs of uid %1 send datagrams to port 53 that are not DNS messages; they are no longer named")
                             .arg(sender->uid));
        }
        return;
    }
    ++names;
    m_told.insert(told);
    const QString who = sender->program.isEmpty() ? QStringLiteral("a program of uid %1").arg(sender->uid)
                                                  : QStringLiteral("%1 (pid %2, uid %3)").arg(printable(sender->program)).arg(sender->pid).arg(sender->uid);
    log().notice(QStringLiteral("Datagrams to port 53 that are not DNS messages are answered by the proxy and go nowhere else "
                                "(a VPN whose server is on UDP port 53 does not connect while protection is on): %1")
                     .arg(who));
}

} // namespace quelmo
