#include "QueryAdmission.h"

#include "DNSResolver.h"

#include <vector>

namespace quelmo {

using namespace std::chrono_literals;

namespace {

// Joined questions: per question, and in all (each is a waiting task).
constexpr int maxJoinedPerQuestion = 64;
// An episode of refusals ends once none came for this long.
constexpr std::chrono::milliseconds refusalEpisodeQuiet = 10s;

} // namespace

// The outcome of a question in flight, for the identical ones asked meanwhile: the waiting tasks
// are resumed as the outcome comes.
struct QueryAdmission::SharedQuestion {
    std::optional<DnsOutcome> outcome;
    std::vector<std::coroutine_handle<>> waiters;
    int joined = 0;

    void finish(const DnsOutcome& done)
    {
        outcome = done;
        for (const std::coroutine_handle<> waiter : std::exchange(waiters, {}))
            waiter.resume();
    }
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
    , m_slot(std::exchange(other.m_slot, std::nullopt))
    , m_cancel(std::move(other.m_cancel))
    , m_question(std::move(other.m_question))
    , m_key(std::move(other.m_key))
{
}

QueryAdmission::Ticket& QueryAdmission::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        release();
        m_admission = std::move(other.m_admission);
        m_slot = std::exchange(other.m_slot, std::nullopt);
        m_cancel = std::move(other.m_cancel);
        m_question = std::move(other.m_question);
        m_key = std::move(other.m_key);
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
    if (!admission)
        return;
    if (m_slot)
        admission->releaseSlot(*std::exchange(m_slot, std::nullopt));
    else if (m_question)
        --admission->m_sharing;
    m_question.reset();
    m_admission.reset();
}

HttpShare QueryAdmission::Ticket::share() const
{
    const auto admission = m_admission.lock();
    return admission && m_slot ? admission->shareOf(*m_slot) : HttpShare{};
}

void QueryAdmission::Ticket::finish(const DnsOutcome& outcome)
{
    if (!m_question)
        return;
    if (const auto admission = m_admission.lock()) {
        if (admission->m_shared.value(m_key) == m_question)
            admission->m_shared.remove(m_key);
    }
    m_question->finish(outcome);
}

QueryAdmission::QueryAdmission(Logger log) : m_log(std::move(log)) {}

std::shared_ptr<QueryAdmission> QueryAdmission::create(Logger log)
{
    return std::shared_ptr<QueryAdmission>(new QueryAdmission(std::move(log)));
}

QueryAdmission::Ticket QueryAdmission::admit(const QByteArray& key, const AskerLookup& asker)
{
    Ticket ticket;
    // The same question already out: its outcome is this one's too, at no cost of a request.
    if (const std::shared_ptr<SharedQuestion> shared = m_shared.value(key)) {
        if (shared->joined >= maxJoinedPerQuestion || m_sharing >= m_maxInFlight * 4) {
            noteRefusal();
            return ticket;
        }
        ++shared->joined;
        ++m_sharing;
        ticket.m_admission = weak_from_this();
        ticket.m_question = shared;
        return ticket;
    }
    const std::optional<quint64> id = takeSlot(asker);
    if (!id) {
        noteRefusal();
        return ticket;
    }
    ticket.m_admission = weak_from_this();
    ticket.m_slot = id;
    ticket.m_cancel = m_slots.at(*id).taken;
    ticket.m_question = std::make_shared<SharedQuestion>();
    ticket.m_key = key;
    m_shared.insert(key, ticket.m_question);
    return ticket;
}

std::optional<QueryAdmission::Ticket> QueryAdmission::admitRefresh()
{
    // None past the bound: the hit is answered either way.
    if (int(m_slots.size()) >= m_maxInFlight)
        return std::nullopt;
    const quint64 id = m_nextSlot++;
    Ticket ticket;
    ticket.m_admission = weak_from_this();
    ticket.m_slot = id;
    ticket.m_cancel = std::make_shared<HttpCancel>();
    m_slots.emplace(id, SlotHolder{std::chrono::steady_clock::now(), {}, std::nullopt, true, ticket.m_cancel});
    return ticket;
}

// A slot a newer query took is counted as lingering until its query goes.
void QueryAdmission::releaseSlot(quint64 slot)
{
    if (m_slots.erase(slot) == 0)
        --m_lingering;
}

HttpShare QueryAdmission::shareOf(quint64 slot)
{
    return [weak = weak_from_this(), slot]() -> qint64 {
        const auto self = weak.lock();
        if (!self)
            return -1;
        const auto held = self->m_slots.find(slot);
        if (held == self->m_slots.end())
            return -1;
        const std::optional<uint> asker = self->askerOf(held->second);
        return asker ? qint64(*asker) : -1;
    };
}

std::optional<uint> QueryAdmission::askerOf(SlotHolder& holder)
{
    if (!holder.looked) {
        holder.looked = true;
        if (holder.lookup)
            holder.asker = holder.lookup();
    }
    return holder.asker;
}

std::optional<quint64> QueryAdmission::takeSlot(const AskerLookup& asker)
{
    const auto now = std::chrono::steady_clock::now();
    SlotHolder holder{now, asker, std::nullopt, false, std::make_shared<HttpCancel>()};
    const int used = int(m_slots.size());
    // The askers are looked up only when room runs short, while the asking socket is surely there.
    if (used >= m_maxInFlight * 3 / 4)
        askerOf(holder);
    else
        endRefusalEpisode(now);
    std::optional<quint64> victim;
    if (used >= m_maxInFlight && !m_slots.empty()) {
        const auto oldest = m_slots.begin();
        if (now - oldest->second.since >= stubWait) {
            victim = oldest->first;
        } else {
            // Each asker's slots; the unknown ones count as one asker.
            const auto bucket = [this](SlotHolder& held) -> qint64 {
                const std::optional<uint> uid = askerOf(held);
                return uid ? qint64(*uid) : -1;
            };
            QHash<qint64, int> held;
            for (auto& [slotID, slot] : m_slots)
                ++held[bucket(slot)];
            qint64 most = 0;
            int mostHeld = 0;
            for (auto it = held.cbegin(); it != held.cend(); ++it) {
                if (it.value() > mostHeld) {
                    most = it.key();
                    mostHeld = it.value();
                }
            }
            if (held.value(bucket(holder)) + 1 < mostHeld) {
                for (auto& [slotID, slot] : m_slots) {
                    if (bucket(slot) == most) {
                        victim = slotID;
                        break;
                    }
                }
            }
        }
        // What a taken slot's query has out ends on its own time: that too is bounded.
        if (!victim || m_lingering >= m_maxInFlight)
            return std::nullopt;
        auto node = m_slots.extract(*victim);
        node.mapped().taken->cancel();
        ++m_lingering;
    }
    const quint64 id = m_nextSlot++;
    m_slots.emplace(id, std::move(holder));
    return id;
}

void QueryAdmission::endRefusalEpisode(std::chrono::steady_clock::time_point now)
{
    if (m_refusals == 0 || now - m_lastRefusal < refusalEpisodeQuiet)
        return;
    m_log.info(QStringLiteral("There is room for DNS queries again; %1 were refused meanwhile").arg(m_refusals));
    m_refusals = 0;
}

void QueryAdmission::noteRefusal()
{
    // Once per episode: a flood would otherwise write a line for every query it sends. A flood
    // of names that time out together leaves room for a moment every few seconds: that is
    // still its episode.
    const auto now = std::chrono::steady_clock::now();
    endRefusalEpisode(now);
    m_lastRefusal = now;
    if (m_refusals++ == 0)
        m_log.error(QStringLiteral("Too many DNS queries in flight (%1): new ones are refused until there is room").arg(m_maxInFlight));
}

} // namespace quelmo
