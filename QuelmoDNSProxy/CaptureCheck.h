#pragma once

#include "Settings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoroTask>
#include <QString>

#include <chrono>
#include <optional>

namespace quelmo {

// Whether the machine's own resolution path reaches the proxy: a name nobody else answers,
// fresh for every check, is looked up through the system resolver (getaddrinfo, so NSS, the
// resolv.conf of the moment and whatever local cache sits behind it), and the check passes only
// when the query arrived at the proxy and its answer came back to the asker.
class CaptureCheck {
public:
    // What the proxy answers for the check's names (documentation range: no local cache's
    // rebinding guard drops it).
    static constexpr const char* answerAddress = "192.0.2.53";
    static constexpr const char* failurePrefix = "This computer's DNS does not reach Quelmo: ";

    // Names go below "dnscheck." and the host of the service's web site: a domain every system
    // resolver forwards (not .local, .localhost, .invalid or a single label).
    explicit CaptureCheck(const Settings& settings);


    // For the proxy, before anything else sees a query: the answer to a query for the name of
    // the check under way, else none.
    std::optional<QByteArray> answer(QByteArrayView query);

    // Runs one check; "" when it passed, else the reason in plain words (without the prefix).
    QCoro::Task<QString> run(std::chrono::milliseconds limit = std::chrono::seconds(12));

private:
    QString m_domain;
    QString m_name;      // lower case; empty while no check runs
    bool m_arrived = false;
    quint64 m_runs = 0;
};

} // namespace quelmo
