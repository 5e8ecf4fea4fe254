#pragma once

#include "DnsOutcome.h"
#include "HttpSession.h"

#include <QCoroTask>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <functional>
#include <vector>

namespace quelmo {

// Why a request got no reply, as the transport says it.
UpstreamFault faultOf(const HttpResponse& response);

// Whether the filtering resolver answers DNS: the one place that decides it, from the outcomes
// of its requests and a question of its own.
//
// It answers until a request to it fails and either the failure is of the connection itself
// (refused, certificate not trusted, unreachable: said at once), or the health question asked
// after it is not answered in the time a query waits (3 s), or fails. A request that ran out
// of time, fell silent or failed alone while the health question is answered is that name's
// matter: nothing changes. The question is asked only after a failure, one at a time, never
// per query; while the resolver does not answer, none is asked: its next answer to any query
// ends the episode. Queries that fail while the question is out wait for its verdict, so only
// the one that raised it can be answered unfiltered before the state says so. The question's wait
// runs from when it goes out: one that waits behind the proxy's own requests for a stream of the
// connection is not yet asked.
//
// Lives on the resolver's thread.
class FilteringHealth : public QObject {
    Q_OBJECT
public:
    // The health question's name: one every resolver answers, and at once from its cache.
    static constexpr const char* questionName = "a.root-servers.net";
    // Asks the health question of the filtering resolver, waiting longer than `wait` for its
    // answer: one that comes late says the resolver is only slow. The request carries `turn`,
    // which the transport tells when the question goes out.
    using Question = std::function<QCoro::Task<DnsOutcome>(std::shared_ptr<HttpCancel> turn)>;

    // `wait`: what a query waits for an answer, and so the health question for its verdict.
    FilteringHealth(Question ask, std::chrono::milliseconds wait, QObject* parent = nullptr);

    bool answers() const { return m_answers; }
    // Why it does not, for people; empty while it does.
    const QString& reason() const { return m_reason; }

    void noteAnswer();
    // Whether the caller is to wait for the health question's verdict (see `verdict`) before
    // going on: true when one was already out for an earlier failure.
    bool noteFailure(const DnsOutcome& failed);
    // A query of an ordinary name was answered by the public resolver.
    void noteUnfilteredAnswer() { m_unfiltered = true; }

    // Resumes the awaiting task once the health question out now has its verdict (at once when
    // none is out).
    struct Verdict {
        FilteringHealth* health;
        bool await_ready() const noexcept { return !health->m_asking; }
        void await_suspend(std::coroutine_handle<> waiter) { health->m_waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    Verdict verdict() { return Verdict{this}; }

    // The reasons, as the state file and the window say them.
    static QString reasonFor(const DnsOutcome& failed);
    static QString doesNotAnswer();
    static QString answersTooSlowly();

signals:
    // With the reason while it does not answer; again when the reason changes.
    void answersChanged(bool answers, const QString& reason);
    // It answered again after answers of the public resolver went out for ordinary names, the
    // state unchanged (a change says it by answersChanged).
    void unfilteredEpisodeEnded();

private:
    void ask(UpstreamFault trigger);
    void heard(const DnsOutcome& outcome);
    void noVerdictInTime();
    void waitsForTurn(quint64 round);
    void wentOut(quint64 round);
    void setNotAnswering(const QString& reason);
    void giveVerdict();

    Question m_question;
    QTimer m_wait;
    bool m_answers = true;
    QString m_reason;
    bool m_unfiltered = false;
    bool m_asking = false;        // a health question waits for its verdict
    quint64 m_round = 0;          // health questions asked
    UpstreamFault m_trigger = UpstreamFault::none;
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace quelmo
