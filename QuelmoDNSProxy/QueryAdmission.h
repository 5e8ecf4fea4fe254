#pragma once

#include "HttpSession.h"
#include "Logger.h"

#include <QByteArray>
#include <QHash>

#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quelmo {

struct DnsOutcome;

// Which queries go out to the resolvers. Queries on their way there hold one of a bounded number
// of slots, and identical questions in flight share one. No asker takes the slots of the others:
// when they are full, a query takes the slot of the oldest one whose asker has given up waiting,
// or else, when its asker holds fewer slots than the one holding the most, the oldest slot of
// that one; otherwise it fails at once instead of waiting.
//
// All of it runs on the resolver's thread.
class QueryAdmission : public std::enable_shared_from_this<QueryAdmission> {
public:
    static constexpr int defaultMaxInFlight = 256;
    // A stub resolver's wait for one try (glibc's); a query older than this has lost its asker.
    static constexpr std::chrono::milliseconds stubWait{5000};

    // Who asks a query: the owner of the asking socket, looked up only when the slots run short
    // (none: not known).
    using AskerLookup = std::function<std::optional<uint>()>;

    struct SharedQuestion;

    // What one query may do: go out holding a slot, wait for an identical question already out,
    // or nothing (refused for want of room). It gives its place back when it goes.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();

        bool refused() const { return !m_slot && !m_question; }
        bool joined() const { return !m_slot && m_question; }

        // A joined ticket's wait for the outcome of the question it joined.
        struct Awaiter {
            std::shared_ptr<SharedQuestion> question;
            bool await_ready() const noexcept;
            void await_suspend(std::coroutine_handle<> waiter);
            DnsOutcome await_resume() const;
        };
        Awaiter outcome() const { return Awaiter{m_question}; }

        // For a ticket out: its requests end when its slot is taken, and wait for a stream in
        // turn with the other askers' (see HttpSession::ShareAttribute).
        const std::shared_ptr<HttpCancel>& cancel() const { return m_cancel; }
        HttpShare share() const;
        // The outcome, for the identical questions that joined.
        void finish(const DnsOutcome& outcome);

    private:
        friend class QueryAdmission;
        void release();

        std::weak_ptr<QueryAdmission> m_admission;
        std::optional<quint64> m_slot;
        std::shared_ptr<HttpCancel> m_cancel;
        std::shared_ptr<SharedQuestion> m_question;
        QByteArray m_key;
    };

    static std::shared_ptr<QueryAdmission> create(Logger log);

    // A query of this key (see dns::cacheKey) from this asker.
    Ticket admit(const QByteArray& key, const AskerLookup& asker);
    // A slot for a refresh of a cached answer (never shared), while one is free.
    std::optional<Ticket> admitRefresh();

    // Queries and refreshes out to the resolvers now, and the most there may be.
    int inFlight() const { return int(m_slots.size()); }
    void setMaxInFlight(int limit) { m_maxInFlight = limit; }

private:
    explicit QueryAdmission(Logger log);

    struct SlotHolder {
        std::chrono::steady_clock::time_point since;
        AskerLookup lookup;
        std::optional<uint> asker;
        bool looked = false;
        // Cancelled when a newer query takes the slot: the request it has out ends then, so it
        // holds no stream that others' queries wait for.
        std::shared_ptr<HttpCancel> taken;
    };
    // A slot for a new query, or none when there is no room for it.
    std::optional<quint64> takeSlot(const AskerLookup& asker);
    void releaseSlot(quint64 slot);
    std::optional<uint> askerOf(SlotHolder& holder);
    // Whose the query holding a slot is, for its requests: its asker's uid, or -1.
    HttpShare shareOf(quint64 slot);
    void noteRefusal();
    // Ends an episode of refusals that has had none for a while, saying what it refused.
    void endRefusalEpisode(std::chrono::steady_clock::time_point now);

    Logger m_log;
    // Slots by the order they were taken, so the first is the oldest.
    std::map<quint64, SlotHolder> m_slots;
    quint64 m_nextSlot = 0;
    int m_maxInFlight = defaultMaxInFlight;
    int m_lingering = 0; // queries whose slot was taken, still finishing their current request
    // Identical questions in flight, by their key: the later ones wait for the first one's outcome.
    QHash<QByteArray, std::shared_ptr<SharedQuestion>> m_shared;
    int m_sharing = 0;
    // The refusals of the current episode of full slots (0: none), and when the last one was.
    qint64 m_refusals = 0;
    std::chrono::steady_clock::time_point m_lastRefusal{};
};

} // namespace quelmo
