#include "QueryAdmission.h"

#include "DnsOutcome.h"

#include <vector>

namespace quelmo {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// Joined questions: per question, and in all (each is a waiting task). Past these an identical
// question goes out on its own.
constexpr int maxJoinedPerQuestion = 64;
// An episode of refusals ends once none came for this long.
constexpr std::chrono::milliseconds refusalEpisodeQuiet = 10s;

} // namespace

struct QueryAdmission::Ask {
    TimePoint at;
    AskerLookup lookup;
    std::optional<uint> uid;
    bool looked = false;

    // Its asker's uid, or -1 (the unknown ones count as one asker).
    qint64 asker()
    {
        if (!looked) {
            looked = true;
            if (lookup)
                uid = lookup();
        }
        return uid ? qint64(*uid) : -1;
    }
};

// One question out to the resolvers: its slot, everyone who asked it, and its outcome for those
// who joined, resumed as it comes.
struct QueryAdmission::Question {
    QByteArray key;
    quint64 order = 0; // its place in m_slots
    bool holdsSlot = false;
    // Cancelled when a newer query takes the slot: the request it has out ends then, so it holds
    // no stream that others' queries wait for.
    HttpCancel taken;
    // In the order they asked; the slot is counted to the holder's asker.
    std::vector<Ask> asks;
    std::size_t holder = 0;
    int joined = 0;
    std::optional<DnsOutcome> outcome;
    std::vector<std::coroutine_handle<>> waiters;

    qint64 holdersAsker() { return asks[holder].asker(); }
};

bool QueryAdmission::Ticket::Awaiter::await_ready() const noexcept
{
    return question->outcome.has_value();
}

void QueryAdmission::Ticket::Awaiter::await_suspend(std::coroutine_handle<> waiter)
{
    question->waiters.push_back(waiter);
}

DnsOutcome QueryAdmission::Ticket::Awaiter::await_resume() const
{
    return *question->outcome;
}

QueryAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : m_admission(std::move(other.m_admission))
    , m_question(std::move(other.m_question))
    , m_out(std::exchange(other.m_out, false))
{
}

QueryAdmission::Ticket& QueryAdmission::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        release();
        m_admission = std::move(other.m_admission);
        m_question = std::move(other.m_question);
        m_out = std::exchange(other.m_out, false);
    }
    return *this;
}

QueryAdmission::Ticket::~Ticket()
{
    release();
}

void QueryAdmission::Ticket::release()
{
    const auto admission = m_admission.lock();
    if (admission && m_question) {
        if (m_out)
            admission->releaseSlot(*m_question);
        else
            --admission->m_sharing;
    }
    m_question.reset();
    m_admission.reset();
    m_out = false;
}

std::shared_ptr<HttpCancel> QueryAdmission::Ticket::cancel() const
{
    if (!m_question)
        return std::make_shared<HttpCancel>();
    return std::shared_ptr<HttpCancel>(m_question, &m_question->taken);
}

HttpShare QueryAdmission::Ticket::share() const
{
    if (!m_out)
        return {};
    return [weak = std::weak_ptr(m_question)]() -> qint64 {
        const auto question = weak.lock();
        return question && question->holdsSlot ? question->holdersAsker() : -1;
    };
}

void QueryAdmission::Ticket::finish(const DnsOutcome& outcome)
{
    if (!m_question)
        return;
    if (const auto admission = m_admission.lock()) {
        if (admission->m_shared.value(m_question->key) == m_question)
            admission->m_shared.remove(m_question->key);
    }
    m_question->outcome = outcome;
    for (const std::coroutine_handle<> waiter : std::exchange(m_question->waiters, {}))
        waiter.resume();
}

QueryAdmission::QueryAdmission(Logger log, Clock clock) : m_log(std::move(log)), m_clock(std::move(clock)) {}

std::shared_ptr<QueryAdmission> QueryAdmission::create(Logger log, Clock clock)
{
    if (!clock)
        clock = [] { return std::chrono::steady_clock::now(); };
    return std::shared_ptr<QueryAdmission>(new QueryAdmission(std::move(log), std::move(clock)));
}

QueryAdmission::Ticket QueryAdmission::admit(const QByteArray& key, const AskerLookup& asker)
{
    const TimePoint now = m_clock();
    Ticket ticket;
    // The same question already out: its outcome is this one's too, at no cost of a request.
    const std::shared_ptr<Question> shared = m_shared.value(key);
    if (shared && shared->joined < maxJoinedPerQuestion && m_sharing < m_maxInFlight * 4) {
        ++shared->joined;
        ++m_sharing;
        Ask& ask = shared->asks.emplace_back(Ask{now, asker});
        // Looked up while the asking socket is surely there, when room runs short.
        if (int(m_slots.size()) >= m_maxInFlight * 3 / 4)
            ask.asker();
        // Its slot is now as recent as this ask.
        if (shared->holdsSlot) {
            auto node = m_slots.extract(shared->order);
            node.key() = shared->order = m_nextOrder++;
            m_slots.insert(std::move(node));
        }
        ticket.m_admission = weak_from_this();
        ticket.m_question = shared;
        return ticket;
    }
    // Otherwise it goes out, as any question does: more than may wait for one request take
    // slots of their own, and the next identical ones join the newest.
    auto question = std::make_shared<Question>();
    question->key = key;
    question->asks.push_back(Ask{now, asker});
    if (!takeSlot(question, now)) {
        noteRefusal(now);
        return ticket;
    }
    m_shared.insert(key, question);
    ticket.m_admission = weak_from_this();
    ticket.m_question = std::move(question);
    ticket.m_out = true;
    return ticket;
}

std::optional<QueryAdmission::Ticket> QueryAdmission::admitRefresh()
{
    // None past the bound: the hit is answered either way.
    if (int(m_slots.size()) >= m_maxInFlight)
        return std::nullopt;
    auto question = std::make_shared<Question>();
    question->asks.push_back(Ask{m_clock(), {}, std::nullopt, true});
    question->order = m_nextOrder++;
    question->holdsSlot = true;
    m_slots.emplace(question->order, question);
    Ticket ticket;
    ticket.m_admission = weak_from_this();
    ticket.m_question = std::move(question);
    ticket.m_out = true;
    return ticket;
}

bool QueryAdmission::takeSlot(const std::shared_ptr<Question>& question, TimePoint now)
{
    const int used = int(m_slots.size());
    // The askers are looked up only when room runs short, while the asking socket is surely there.
    if (used >= m_maxInFlight * 3 / 4)
        question->asks.front().asker();
    else
        endRefusalEpisode(now);
    if (used >= m_maxInFlight && !m_slots.empty() && !makeRoom(question->asks.front(), now))
        return false;
    question->order = m_nextOrder++;
    question->holdsSlot = true;
    m_slots.emplace(question->order, question);
    return true;
}

bool QueryAdmission::makeRoom(Ask& ask, TimePoint now)
{
    // What a taken slot's query has out ends on its own time: that too is bounded.
    if (m_lingering >= m_maxInFlight)
        return false;
    Question& oldest = *m_slots.begin()->second;
    if (now - oldest.asks.back().at >= stubWait) {
        takeFrom(oldest);
        return true;
    }
    QHash<qint64, int> held;
    for (auto& [order, question] : m_slots)
        ++held[question->holdersAsker()];
    const qint64 mine = ask.asker();
    // Each turn either takes a slot or counts one to an asker holding at least two fewer than
    // the one holding the most: the turns come to an end.
    for (;;) {
        qint64 most = 0;
        int mostHeld = 0;
        for (auto it = held.cbegin(); it != held.cend(); ++it) {
            if (it.value() > mostHeld) {
                most = it.key();
                mostHeld = it.value();
            }
        }
        if (held.value(mine) + 1 >= mostHeld)
            return false;
        // Its slots, least recently asked first: one no one else waits for is taken; one another
        // asker waits for is counted to that one instead, when it holds at least two fewer, and
        // the room is made elsewhere. Where every other asker waiting holds as many, the first
        // is taken: it is theirs as much as the one holding the most.
        Question* free = nullptr;
        Question* firstShared = nullptr;
        std::optional<std::pair<Question*, std::size_t>> heir;
        for (auto& [order, question] : m_slots) {
            if (question->holdersAsker() != most)
                continue;
            bool othersWait = false;
            for (std::size_t i = 0; i < question->asks.size(); ++i) {
                Ask& other = question->asks[i];
                if (i == question->holder || now - other.at >= stubWait || other.asker() == most)
                    continue;
                othersWait = true;
                const int theirs = held.value(other.asker());
                if (theirs + 1 < mostHeld && (!heir || theirs < held.value(heir->first->asks[heir->second].asker())))
                    heir = std::pair(question.get(), i);
            }
            if (!othersWait) {
                free = question.get();
                break;
            }
            if (heir)
                break;
            if (!firstShared)
                firstShared = question.get();
        }
        if (free) {
            takeFrom(*free);
            return true;
        }
        if (heir) {
            auto& [question, to] = *heir;
            question->holder = to;
            --held[most];
            ++held[question->holdersAsker()];
            continue;
        }
        if (!firstShared)
            return false;
        takeFrom(*firstShared);
        return true;
    }
}

void QueryAdmission::takeFrom(Question& question)
{
    // Kept alive while its request is told: that may end the query at once.
    const std::shared_ptr<Question> kept = std::move(m_slots.extract(question.order).mapped());
    question.holdsSlot = false;
    ++m_lingering;
    // No identical question joins one that is ending.
    if (m_shared.value(question.key) == kept)
        m_shared.remove(question.key);
    question.taken.cancel();
}

// A slot a newer query took is counted as lingering until its query goes.
void QueryAdmission::releaseSlot(Question& question)
{
    if (!question.holdsSlot) {
        --m_lingering;
        return;
    }
    question.holdsSlot = false;
    m_slots.erase(question.order);
}

void QueryAdmission::endRefusalEpisode(TimePoint now)
{
    if (m_refusals == 0 || now - m_lastRefusal < refusalEpisodeQuiet)
        return;
    m_log.info(QStringLiteral("There is room for DNS queries again; %1 were refused meanwhile").arg(m_refusals));
    m_refusals = 0;
}

void QueryAdmission::noteRefusal(TimePoint now)
{
    // Once per episode: a flood would otherwise write a line for every query it sends. A flood
    // of names that time out together leaves room for a moment every few seconds: that is
    // still its episode.
    endRefusalEpisode(now);
    m_lastRefusal = now;
    if (m_refusals++ == 0)
        m_log.error(QStringLiteral("Too many DNS queries in flight (%1): new ones are refused until there is room").arg(m_maxInFlight));
}

} // namespace quelmo
