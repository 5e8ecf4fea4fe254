#pragma once

#include "HttpSession.h"
#include "Logger.h"
#include "UdpFlow.h"

#include <QByteArray>
#include <QHash>

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quelmo {

struct DnsOutcome;

// Which queries go out to the resolvers. Queries on their way there hold one of a bounded number
// of slots, and identical questions in flight share one: a question is answered for everyone who
// asked it. No asker takes the slots of the others: when they are full, a query takes the slot of
// the one whose askers have all given up waiting (the newest ask older than a stub's wait), or
// else, when its asker holds fewer slots than the one holding the most, the least recently asked
// slot of that one. A slot is counted to one of its question's askers; taking it never ends a
// question another asker still waits for: the slot is then counted to that asker (when it holds
// fewer), and the room is made elsewhere. Otherwise the query fails at once instead of waiting.
// The slots each asker holds are counted as they are taken and given back: a query costs the
// same however many are out.
//
// All of it runs on the resolver's thread.
class QueryAdmission : public std::enable_shared_from_this<QueryAdmission> {
public:
    static constexpr int defaultMaxInFlight = 256;
    // A stub resolver's wait for one try (glibc's); an ask older than this has lost its asker.
    static constexpr std::chrono::milliseconds stubWait{5000};

    // Who asks a query sent from an endpoint: the owner of the asking socket, looked up only when
    // the slots run short (none: not known).
    using AskerLookup = std::function<std::optional<uint>(const UdpEndpoint& from)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Question;

    // What one query may do: go out holding a slot, wait for an identical question already out,
    // or nothing (refused for want of room). It gives its place back when it goes.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();

        bool refused() const { return !m_question; }
        bool joined() const { return m_question && !m_out; }

        // A joined ticket's wait for the outcome of the question it joined.
        struct Awaiter {
            std::shared_ptr<Question> question;
            bool await_ready() const noexcept;
            void await_suspend(std::coroutine_handle<> waiter);
            DnsOutcome await_resume() const;
        };
        Awaiter outcome() const { return Awaiter{m_question}; }

        // For a ticket out: its requests end when its slot is taken, and wait for a stream in
        // turn with the other askers' (its share() is the asker the slot is counted to).
        std::shared_ptr<HttpCancel> cancel() const;
        // The outcome, for the identical questions that joined.
        void finish(const DnsOutcome& outcome);

    private:
        friend class QueryAdmission;
        void release();

        std::weak_ptr<QueryAdmission> m_admission;
        std::shared_ptr<Question> m_question;
        bool m_out = false; // holds (or held) the question's slot
    };

    static std::shared_ptr<QueryAdmission> create(Logger log, Clock clock = {});
    ~QueryAdmission();

    void setAskerLookup(AskerLookup lookup) { m_askerLookup = std::move(lookup); }

    // A query of this key (see dns::cacheKey) sent from `from` (none: its asker is not known).
    Ticket admit(const QByteArray& key, const UdpEndpoint* from);
    // A slot for a refresh of a cached answer (never shared), while one is free.
    std::optional<Ticket> admitRefresh();

    // Queries and refreshes out to the resolvers now, and the most there may be.
    int inFlight() const { return m_used; }
    void setMaxInFlight(int limit) { m_maxInFlight = limit; }

private:
    QueryAdmission(Logger log, Clock clock);

    struct Ask;
    struct Holding;
    // Questions in order, linked through one pair of their members.
    struct Chain {
        Question* first = nullptr;
        Question* last = nullptr;
    };

    // Whether a new question (its first ask made) has a slot, made for it if need be.
    bool takeSlot(Ask& ask, std::chrono::steady_clock::time_point now);
    void place(Question& question);
    bool makeRoom(Ask& ask, std::chrono::steady_clock::time_point now);
    void takeFrom(Question& question);
    void releaseSlot(Question& question);
    void noteRefusal(std::chrono::steady_clock::time_point now);
    // Ends an episode of refusals that has had none for a while, saying what it refused.
    void endRefusalEpisode(std::chrono::steady_clock::time_point now);

    qint64 askerOf(Ask& ask);
    // The slots each asker holds, kept as they are taken and given back.
    Holding& holding(qint64 asker);
    int heldBy(qint64 asker) const;
    void setHeld(Holding& holding, int held);
    void count(Question& question, Holding& to);
    void uncount(Question& question);
    // Counts the slots whose holders were not looked up yet (taken while there was room).
    void countAll();
    // The asker the question's slot is counted to; it is looked up now if it was not yet.
    qint64 holdersAsker(Question& question);

    Logger m_log;
    Clock m_clock;
    AskerLookup m_askerLookup;
    // Questions holding a slot, by the order of their newest ask: the first is the one least
    // recently asked.
    Chain m_slots;
    int m_used = 0;
    quint64 m_nextOrder = 0;
    int m_maxInFlight = defaultMaxInFlight;
    int m_lingering = 0; // questions whose slot was taken, still finishing their current request
    // Per asker: its slots, in the same order. A slot whose holder was not looked up is in none.
    std::unordered_map<qint64, Holding> m_holdings;
    int m_uncounted = 0;
    // How many askers hold each number of slots, and the most one holds.
    std::vector<int> m_askersHolding;
    int m_mostHeld = 0;
    // Identical questions in flight, by their key: the later ones wait for the first one's outcome.
    QHash<QByteArray, std::shared_ptr<Question>> m_shared;
    int m_sharing = 0;
    // The refusals of the current episode of full slots (0: none), and when the last one was.
    qint64 m_refusals = 0;
    std::chrono::steady_clock::time_point m_lastRefusal{};
};

} // namespace quelmo
