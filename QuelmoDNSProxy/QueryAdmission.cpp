#include "QueryAdmission.h"

#include "DnsOutcome.h"

#include <QVarLengthArray>

namespace quelmo {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// Joined questions: per question, and in all (each is a waiting task). Past these an identical
// question goes out on its own.
constexpr int maxJoinedPerQuestion = 64;
// An episode of refusals ends once none came for this long.
constexpr std::chrono::milliseconds refusalEpisodeQuiet = 10s;
// Askers that hold no slot are forgotten once there are more than this many.
constexpr std::size_t askersKept = 16;

// A chain of questions linked through a pair of their members, the older first.
template <typename Chain, typename Node>
void append(Chain& chain, Node& node, Node* Node::*older, Node* Node::*newer)
{
    node.*older = chain.last;
    node.*newer = nullptr;
    if (chain.last)
        (chain.last->*newer) = &node;
    else
        chain.first = &node;
    chain.last = &node;
}

template <typename Chain, typename Node>
void unlink(Chain& chain, Node& node, Node* Node::*older, Node* Node::*newer)
{
    if (node.*older)
        ((node.*older)->*newer) = node.*newer;
    else
        chain.first = node.*newer;
    if (node.*newer)
        ((node.*newer)->*older) = node.*older;
    else
        chain.last = node.*older;
    node.*older = nullptr;
    node.*newer = nullptr;
}

// Into its place by `order`, looked for from the newest end.
template <typename Chain, typename Node>
void insertByOrder(Chain& chain, Node& node, Node* Node::*older, Node* Node::*newer)
{
    Node* before = chain.last;
    while (before && before->order > node.order)
        before = before->*older;
    if (!before || before == chain.last) {
        if (!before && chain.first) {
            node.*older = nullptr;
            node.*newer = chain.first;
            (chain.first->*older) = &node;
            chain.first = &node;
            return;
        }
        append(chain, node, older, newer);
        return;
    }
    node.*older = before;
    node.*newer = before->*newer;
    ((before->*newer)->*older) = &node;
    (before->*newer) = &node;
}

// The blocks of questions that went, kept for the next ones (on the resolver's thread, where
// they come and go): a miss allocates none of its own once the first have gone.
template <typename T>
struct Recycled {
    using value_type = T;
    static constexpr std::size_t kept = QueryAdmission::defaultMaxInFlight;

    Recycled() = default;
    template <typename U>
    Recycled(const Recycled<U>&) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        std::vector<void*>& blocks = free().blocks;
        if (n == 1 && !blocks.empty()) {
            void* block = blocks.back();
            blocks.pop_back();
            return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* block, std::size_t n) noexcept
    {
        std::vector<void*>& blocks = free().blocks;
        if (n == 1 && blocks.size() < kept) {
            // Room for all of them is made once, so keeping one allocates nothing.
            if (blocks.capacity() < kept)
                blocks.reserve(kept);
            blocks.push_back(block);
            return;
        }
        ::operator delete(block);
    }
    bool operator==(const Recycled&) const noexcept { return true; }

private:
    struct Free {
        std::vector<void*> blocks;
        ~Free()
        {
            for (void* block : blocks)
                ::operator delete(block);
        }
    };
    static Free& free()
    {
        static thread_local Free blocks;
        return blocks;
    }
};

} // namespace

struct QueryAdmission::Ask {
    TimePoint at;
    UdpEndpoint from;
    bool known = false;  // sent from `from`
    bool looked = false;
    qint64 asker = -1;   // its asker's uid once looked up, or -1 (the unknown ones count as one asker)
};

// An asker's slots: how many, and which, least recently asked first.
struct QueryAdmission::Holding {
    qint64 asker = -1;
    int held = 0;
    Chain questions;
};

// One question out to the resolvers: its slot, everyone who asked it, and its outcome for those
// who joined, resumed as it comes. As the cancel of its requests, it ends them when a newer query
// takes the slot (so it holds no stream that others' queries wait for) and says whose they are.
struct QueryAdmission::Question : HttpCancel {
    QByteArray key;
    QueryAdmission* admission = nullptr; // while it holds its slot
    quint64 order = 0;                   // its place among the slots
    bool holdsSlot = false;
    // In the order they asked; the slot is counted to the holder's asker.
    QVarLengthArray<Ask, 1> asks;
    qsizetype holder = 0;
    int joined = 0;
    std::optional<DnsOutcome> outcome;
    std::vector<std::coroutine_handle<>> waiters;
    // Its neighbours among the slots, and among those of the asker it is counted to (`counted`;
    // none while that asker is not looked up).
    Question* older = nullptr;
    Question* newer = nullptr;
    Question* olderOfHolder = nullptr;
    Question* newerOfHolder = nullptr;
    Holding* counted = nullptr;

    qint64 share() override { return holdsSlot && admission ? admission->holdersAsker(*this) : -1; }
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
    return m_question;
}

void QueryAdmission::Ticket::finish(const DnsOutcome& outcome)
{
    if (!m_question)
        return;
    if (const auto admission = m_admission.lock()) {
        const auto shared = admission->m_shared.constFind(m_question->key);
        if (shared != admission->m_shared.cend() && *shared == m_question)
            admission->m_shared.erase(shared);
    }
    m_question->outcome = outcome;
    for (const std::coroutine_handle<> waiter : std::exchange(m_question->waiters, {}))
        waiter.resume();
}

QueryAdmission::QueryAdmission(Logger log, Clock clock) : m_log(std::move(log)), m_clock(std::move(clock)) {}

QueryAdmission::~QueryAdmission()
{
    // Questions still out outlive it: they no longer say whose they are.
    for (Question* question = m_slots.first; question; question = question->newer)
        question->admission = nullptr;
}

std::shared_ptr<QueryAdmission> QueryAdmission::create(Logger log, Clock clock)
{
    if (!clock)
        clock = [] { return std::chrono::steady_clock::now(); };
    return std::shared_ptr<QueryAdmission>(new QueryAdmission(std::move(log), std::move(clock)));
}

QueryAdmission::Ticket QueryAdmission::admit(const QByteArray& key, const UdpEndpoint* from)
{
    const TimePoint now = m_clock();
    Ticket ticket;
    Ask ask{now, from ? *from : UdpEndpoint{}, from != nullptr};
    // The same question already out: its outcome is this one's too, at no cost of a request.
    const auto found = m_shared.constFind(key);
    if (found != m_shared.cend() && (*found)->joined < maxJoinedPerQuestion && m_sharing < m_maxInFlight * 4) {
        Question& shared = **found;
        ++shared.joined;
        ++m_sharing;
        // Looked up while the asking socket is surely there, when room runs short.
        if (m_used >= m_maxInFlight * 3 / 4)
            askerOf(ask);
        shared.asks.push_back(ask);
        // Its slot is now as recent as this ask.
        if (shared.holdsSlot) {
            shared.order = m_nextOrder++;
            unlink(m_slots, shared, &Question::older, &Question::newer);
            append(m_slots, shared, &Question::older, &Question::newer);
            if (shared.counted) {
                unlink(shared.counted->questions, shared, &Question::olderOfHolder, &Question::newerOfHolder);
                append(shared.counted->questions, shared, &Question::olderOfHolder, &Question::newerOfHolder);
            }
        }
        ticket.m_admission = weak_from_this();
        ticket.m_question = *found;
        return ticket;
    }
    // Otherwise it goes out, as any question does: more than may wait for one request take
    // slots of their own, and the next identical ones join the newest. A query refused costs
    // nothing more than finding out.
    if (!takeSlot(ask, now)) {
        noteRefusal(now);
        return ticket;
    }
    auto question = std::allocate_shared<Question>(Recycled<Question>());
    question->key = key;
    question->asks.push_back(ask);
    place(*question);
    m_shared.insert(key, question);
    ticket.m_admission = weak_from_this();
    ticket.m_question = std::move(question);
    ticket.m_out = true;
    return ticket;
}

std::optional<QueryAdmission::Ticket> QueryAdmission::admitRefresh()
{
    // None past the bound: the hit is answered either way.
    if (m_used >= m_maxInFlight)
        return std::nullopt;
    auto question = std::allocate_shared<Question>(Recycled<Question>());
    question->asks.push_back(Ask{m_clock(), {}, false, true, -1});
    place(*question);
    Ticket ticket;
    ticket.m_admission = weak_from_this();
    ticket.m_question = std::move(question);
    ticket.m_out = true;
    return ticket;
}

bool QueryAdmission::takeSlot(Ask& ask, TimePoint now)
{
    // The askers are looked up only when room runs short, while the asking socket is surely there.
    if (m_used >= m_maxInFlight * 3 / 4)
        askerOf(ask);
    else
        endRefusalEpisode(now);
    return m_used < m_maxInFlight || !m_slots.first || makeRoom(ask, now);
}

void QueryAdmission::place(Question& question)
{
    question.order = m_nextOrder++;
    question.holdsSlot = true;
    question.admission = this;
    append(m_slots, question, &Question::older, &Question::newer);
    ++m_used;
    const Ask& first = question.asks.front();
    if (first.looked)
        count(question, holding(first.asker));
    else
        ++m_uncounted;
}

bool QueryAdmission::makeRoom(Ask& ask, TimePoint now)
{
    // What a taken slot's query has out ends on its own time: that too is bounded.
    if (m_lingering >= m_maxInFlight)
        return false;
    Question& oldest = *m_slots.first;
    if (now - oldest.asks.back().at >= stubWait) {
        takeFrom(oldest);
        return true;
    }
    countAll();
    const qint64 mine = askerOf(ask);
    // Each turn either takes a slot or counts one to an asker holding at least two fewer than
    // the one holding the most: the turns come to an end.
    for (;;) {
        const int mostHeld = m_mostHeld;
        if (heldBy(mine) + 1 >= mostHeld)
            return false;
        Holding* most = nullptr;
        for (auto& [asker, holding] : m_holdings) {
            if (holding.held == mostHeld) {
                most = &holding;
                break;
            }
        }
        // Its slots, least recently asked first: one no one else waits for is taken; one another
        // asker waits for is counted to that one instead, when it holds at least two fewer, and
        // the room is made elsewhere. Where every other asker waiting holds as many, the first
        // is taken: it is theirs as much as the one holding the most.
        Question* free = nullptr;
        Question* firstShared = nullptr;
        Question* heir = nullptr;
        qsizetype heirAsk = 0;
        int heirHolds = 0;
        for (Question* question = most->questions.first; question; question = question->newerOfHolder) {
            bool othersWait = false;
            for (qsizetype i = 0; i < question->asks.size(); ++i) {
                Ask& other = question->asks[i];
                if (i == question->holder || now - other.at >= stubWait || askerOf(other) == most->asker)
                    continue;
                othersWait = true;
                const int theirs = heldBy(other.asker);
                if (theirs + 1 < mostHeld && (!heir || theirs < heirHolds)) {
                    heir = question;
                    heirAsk = i;
                    heirHolds = theirs;
                }
            }
            if (!othersWait) {
                free = question;
                break;
            }
            if (heir)
                break;
            if (!firstShared)
                firstShared = question;
        }
        if (free) {
            takeFrom(*free);
            return true;
        }
        if (heir) {
            uncount(*heir);
            heir->holder = heirAsk;
            count(*heir, holding(heir->asks[heirAsk].asker));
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
    releaseSlot(question);
    ++m_lingering;
    // No identical question joins one that is ending. Kept alive while its request is told:
    // that may end the query at once.
    std::shared_ptr<Question> kept;
    const auto shared = m_shared.constFind(question.key);
    if (shared != m_shared.cend() && shared->get() == &question) {
        kept = *shared;
        m_shared.erase(shared);
    }
    question.cancel();
}

// A slot a newer query took is counted as lingering until its query goes.
void QueryAdmission::releaseSlot(Question& question)
{
    if (!question.holdsSlot) {
        --m_lingering;
        return;
    }
    question.holdsSlot = false;
    question.admission = nullptr;
    unlink(m_slots, question, &Question::older, &Question::newer);
    --m_used;
    if (question.counted)
        uncount(question);
    else
        --m_uncounted;
}

qint64 QueryAdmission::askerOf(Ask& ask)
{
    if (!ask.looked) {
        ask.looked = true;
        if (ask.known && m_askerLookup) {
            if (const std::optional<uint> uid = m_askerLookup(ask.from))
                ask.asker = qint64(*uid);
        }
    }
    return ask.asker;
}

QueryAdmission::Holding& QueryAdmission::holding(qint64 asker)
{
    const auto [at, added] = m_holdings.try_emplace(asker);
    if (added)
        at->second.asker = asker;
    return at->second;
}

int QueryAdmission::heldBy(qint64 asker) const
{
    const auto at = m_holdings.find(asker);
    return at == m_holdings.end() ? 0 : at->second.held;
}

void QueryAdmission::setHeld(Holding& holding, int held)
{
    if (holding.held > 0)
        --m_askersHolding[std::size_t(holding.held)];
    holding.held = held;
    if (held > 0) {
        if (m_askersHolding.size() <= std::size_t(held))
            m_askersHolding.resize(std::size_t(held) + 1);
        ++m_askersHolding[std::size_t(held)];
    }
    m_mostHeld = std::max(m_mostHeld, held);
    while (m_mostHeld > 0 && m_askersHolding[std::size_t(m_mostHeld)] == 0)
        --m_mostHeld;
}

void QueryAdmission::count(Question& question, Holding& to)
{
    question.counted = &to;
    insertByOrder(to.questions, question, &Question::olderOfHolder, &Question::newerOfHolder);
    setHeld(to, to.held + 1);
}

void QueryAdmission::uncount(Question& question)
{
    Holding& from = *std::exchange(question.counted, nullptr);
    unlink(from.questions, question, &Question::olderOfHolder, &Question::newerOfHolder);
    setHeld(from, from.held - 1);
    if (from.held == 0 && m_holdings.size() > askersKept)
        m_holdings.erase(from.asker);
}

void QueryAdmission::countAll()
{
    if (m_uncounted == 0)
        return;
    // Every asker's slots again in the order of all: each is then put at its asker's end.
    for (auto& [asker, holding] : m_holdings)
        holding.questions = {};
    for (Question* question = m_slots.first; question; question = question->newer) {
        if (question->counted) {
            append(question->counted->questions, *question, &Question::olderOfHolder, &Question::newerOfHolder);
            continue;
        }
        Holding& to = holding(askerOf(question->asks[question->holder]));
        question->counted = &to;
        append(to.questions, *question, &Question::olderOfHolder, &Question::newerOfHolder);
        setHeld(to, to.held + 1);
    }
    m_uncounted = 0;
}

qint64 QueryAdmission::holdersAsker(Question& question)
{
    if (!question.counted) {
        --m_uncounted;
        count(question, holding(askerOf(question.asks[question.holder])));
    }
    return question.counted->asker;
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
