#include "FilteringHealth.h"

#include <QPointer>

#include <utility>

namespace quelmo {

UpstreamFault faultOf(const HttpResponse& response)
{
    switch (response.failure) {
    case HttpFailure::untrusted:
        return UpstreamFault::untrusted;
    case HttpFailure::unreachable:
        return response.errorString.contains(QLatin1String("refused"), Qt::CaseInsensitive) ? UpstreamFault::refused
                                                                                              : UpstreamFault::unreachable;
    case HttpFailure::silent:
        return UpstreamFault::silent;
    case HttpFailure::timedOut:
        return UpstreamFault::slow;
    case HttpFailure::cancelled: // the session was shut down: nothing is asked of it now
        return UpstreamFault::unreachable;
    case HttpFailure::closed:
    case HttpFailure::other:
    case HttpFailure::none:
        break;
    }
    return UpstreamFault::failing;
}

namespace {

// Said at once: no health question can get through where the connection itself fails.
bool isConnectionFault(UpstreamFault fault)
{
    return fault == UpstreamFault::untrusted || fault == UpstreamFault::refused || fault == UpstreamFault::unreachable;
}

} // namespace

FilteringHealth::FilteringHealth(Question ask, std::chrono::milliseconds wait, QObject* parent)
    : QObject(parent), m_question(std::move(ask))
{
    m_wait.setSingleShot(true);
    m_wait.setInterval(wait);
    connect(&m_wait, &QTimer::timeout, this, &FilteringHealth::noVerdictInTime);
}

QString FilteringHealth::doesNotAnswer()
{
    return QStringLiteral("the filtering resolver does not answer");
}

QString FilteringHealth::answersTooSlowly()
{
    return QStringLiteral("the filtering resolver answers too slowly");
}

QString FilteringHealth::reasonFor(const DnsOutcome& failed)
{
    switch (failed.fault) {
    case UpstreamFault::untrusted:
        return QStringLiteral("the filtering resolver's certificate is not trusted");
    case UpstreamFault::refused:
        return QStringLiteral("the filtering resolver refuses connections");
    case UpstreamFault::silent:
        return QStringLiteral("the connection to the filtering resolver fell silent");
    case UpstreamFault::failing:
        return failed.status != 0 ? QStringLiteral("the filtering resolver fails (HTTP %1)").arg(failed.status)
                                  : QStringLiteral("the filtering resolver fails (%1)").arg(failed.error);
    case UpstreamFault::slow:
        return doesNotAnswer();
    case UpstreamFault::unreachable:
    case UpstreamFault::none:
        break;
    }
    return QStringLiteral("the filtering resolver cannot be reached");
}

void FilteringHealth::noteAnswer()
{
    const bool unfiltered = std::exchange(m_unfiltered, false);
    if (!m_answers) {
        m_answers = true;
        m_reason.clear();
        emit answersChanged(true, {});
    } else if (unfiltered) {
        emit unfilteredEpisodeEnded();
    }
    // Any answer is the verdict: it answers.
    giveVerdict();
}

bool FilteringHealth::noteFailure(const DnsOutcome& failed)
{
    if (isConnectionFault(failed.fault)) {
        setNotAnswering(reasonFor(failed));
        return false;
    }
    if (!m_answers) {
        // Already said: an error status names its cause anew; a time-out or silence tells
        // nothing a late health answer would not.
        if (failed.fault == UpstreamFault::failing)
            setNotAnswering(reasonFor(failed));
        return false;
    }
    if (m_asking)
        return true;
    ask(failed.fault);
    return false;
}

void FilteringHealth::ask(UpstreamFault trigger)
{
    m_asking = true;
    m_trigger = trigger;
    const quint64 round = ++m_round;
    m_wait.start();
    // Told when the question leaves the queue of the proxy's own requests.
    class Turn : public HttpCancel {
    public:
        Turn(FilteringHealth* health, quint64 round) : m_health(health), m_round(round) {}
        void waitsForTurn() override
        {
            if (m_health)
                m_health->waitsForTurn(m_round);
        }
        void goesOut() override
        {
            if (m_health)
                m_health->wentOut(m_round);
        }

    private:
        QPointer<FilteringHealth> m_health;
        quint64 m_round;
    };
    // Named first: a task made inside the call's arguments is one GCC 12 mishandles.
    QCoro::Task<DnsOutcome> asked = m_question(std::make_shared<Turn>(this, round));
    [](QPointer<FilteringHealth> self, QCoro::Task<DnsOutcome> asked, quint64 round) -> QCoro::Task<> {
        const DnsOutcome outcome = co_await std::move(asked);
        if (self && round == self->m_round)
            self->heard(outcome);
    }(this, std::move(asked), round);
}

void FilteringHealth::heard(const DnsOutcome& outcome)
{
    if (m_asking) {
        // It answers: the failure that raised the question was that name's.
        if (outcome.ok())
            noteAnswer();
        else
            setNotAnswering(reasonFor(outcome));
        return;
    }
    // Too late for the verdict, but it says more of why: an answer after all is a slow
    // resolver, an error names its cause. None of it counts once it answers again.
    if (m_answers)
        return;
    if (outcome.ok()) {
        if (m_reason == doesNotAnswer())
            setNotAnswering(answersTooSlowly());
    } else if (outcome.fault != UpstreamFault::slow) {
        setNotAnswering(reasonFor(outcome));
    }
}

// Its wait is no longer than any query's: the time behind the proxy's own requests is not the
// resolver's.
void FilteringHealth::waitsForTurn(quint64 round)
{
    if (m_asking && round == m_round)
        m_wait.stop();
}

void FilteringHealth::wentOut(quint64 round)
{
    if (m_asking && round == m_round)
        m_wait.start();
}

void FilteringHealth::noVerdictInTime()
{
    setNotAnswering(m_trigger == UpstreamFault::silent ? reasonFor(DnsOutcome{.fault = UpstreamFault::silent}) : doesNotAnswer());
}

void FilteringHealth::setNotAnswering(const QString& reason)
{
    if (m_answers || reason != m_reason) {
        m_answers = false;
        m_reason = reason;
        emit answersChanged(false, reason);
    }
    giveVerdict();
}

// The waiting queries go on, after the state says what they will meet.
void FilteringHealth::giveVerdict()
{
    if (!m_asking)
        return;
    m_wait.stop();
    m_asking = false;
    for (const std::coroutine_handle<> waiter : std::exchange(m_waiters, {}))
        waiter.resume();
}

} // namespace quelmo
