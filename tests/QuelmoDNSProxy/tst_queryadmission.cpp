/*
 * Checks QueryAdmission's slot and shared-question rules against a table of scripted asks, each
 * row replayed on a fresh admission object. A row's asks are expanded, stamped with a fake clock
 * and turned into admit calls from a per-asker endpoint, and each ticket is recorded as out,
 * joined or refused. The recorded letters must match the row. For every ask that went out, the
 * test then checks whether its request was cancelled and which asker's uid its slot is charged to.
 */
#include "QueryAdmission.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quelmo;
using namespace std::chrono_literals;

namespace {

uint uidOf(char asker)
{
    // Turns an asker letter into a uid by its character code, so 'A' (65) maps to 1065; the asker
    // lookup below recovers the letter from the sending port.
    return 1000 + uint(asker);
}

// A row: asks "MS ASKER KEY" (with " xN": N such asks) made in turn with the clock at MS, into
// `room` slots; what each got (o out, j joined, r refused); the asks out whose request was
// ended; and asks out whose slot is counted to another asker than their own.
struct Row {
    const char* name;
    int room;
    std::vector<const char*> asks;
    // One letter per expanded ask, copies included, in the order the asks were made.
    const char* got;
    // Indexes into the expanded asks, counted the same way as `got`.
    std::vector<int> ended;
    // Pairs of ask index and asker letter; any ask that went out and is not listed here or in
    // `ended` must be charged to its own asker.
    std::vector<std::pair<int, char>> countedTo = {};
};

// In the first row four asks by A fill the four slots, so C's ask at 400 ms takes the slot of A's
// oldest question q0, and ask 0 is the one ended.
const Row rows[] = {
    {"the one holding the most gives up its least recently asked",
     4, {"0 A q0", "100 A q1", "200 A q2", "300 A q3", "400 C c"}, "ooooo", {0}},
    {"a joiner of another asker keeps the question, which counts to it",
     4, {"0 A q0", "100 V q0", "200 A q1", "300 A q2", "400 A q3", "500 C c"}, "ojoooo", {2}, {{0, 'V'}}},
    {"an ask after its question's slot was taken goes out anew instead of joining its end",
     4, {"0 A q0", "100 A q1", "200 A q2", "300 A q3", "400 C c", "500 V q0"}, "oooooo", {0, 1}},
    {"a retry of the same asker keeps nothing",
     4, {"0 A q0", "100 A q0", "200 A q1", "300 A q2", "400 A q3", "500 C c"}, "ojoooo", {0}},
    {"a retry keeps a question past its first ask's wait",
     4, {"0 A q0", "1000 A q1", "1100 A q2", "1200 A q3", "5000 A q0", "5500 C c"}, "oooojo", {1}},
    {"the newest ask past a stub's wait frees the slot for anyone",
     4, {"0 A q0", "1000 A q1", "1100 A q2", "1200 A q3", "5000 A q4"}, "ooooo", {0}},
    {"joiners who gave up keep nothing",
     4, {"0 A q0", "100 V q0", "200 A q1", "300 A q2", "400 A q3", "5200 C c"}, "ojoooo", {0}},
    {"questions joined count to the joiner when it asks",
     4, {"0 A q0", "50 V q0", "100 A q1", "150 V q1", "200 A q2", "300 A q3", "400 V v"}, "ojojoor", {}, {{0, 'V'}, {2, 'V'}}},
    {"a question another waits for is passed over for one nobody else does",
     5, {"0 A q0", "10 V q0", "20 V v1", "30 V v2", "40 A q1", "50 A q2", "60 C c"}, "ojooooo", {4}},
    {"a question whose other askers hold as many is taken when no other is",
     5, {"0 A q0", "10 V q0", "20 A q1", "30 V q1", "40 A q2", "50 V q2", "60 V v1", "70 V v2", "80 C c"}, "ojojojooo", {0}},
    {"past the joins there is room for in all, an identical question goes out",
     4, {"0 A q0", "10 A q0 x16", "20 V q0"}, "ojjjjjjjjjjjjjjjjo", {}},
    {"past the joins one question may have, an identical question goes out and is joined",
     20, {"0 A q0", "10 A q0 x64", "20 A q0", "30 V q0"}, "ojjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjoj", {}},
};

} // namespace

TEST(QueryAdmission, SlotsAndSharedQuestions)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        std::chrono::steady_clock::time_point now{};
        const auto admission = QueryAdmission::create(Logger(QStringLiteral("test"), QStringLiteral("admission")), [&now] { return now; });
        admission->setMaxInFlight(row.room);
        // Each asker sends from a port of its own.
        admission->setAskerLookup([](const UdpEndpoint& from) { return std::optional<uint>(uidOf(char(from.port()))); });
        std::vector<QueryAdmission::Ticket> tickets;
        std::vector<char> askers;
        std::string got;
        for (const char* text : row.asks) {
            const QList<QByteArray> words = QByteArray(text).split(' ');
            // The optional fourth word "xN" repeats the ask N times at the same clock, so "10 A q0
            // x16" adds sixteen asks and that row's `got` has 1 + 16 + 1 = 18 letters.
            const int copies = words.size() > 3 ? words[3].mid(1).toInt() : 1;
            for (int i = 0; i < copies; ++i) {
                now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(words[0].toInt()));
                const char asker = words[1][0];
                const UdpEndpoint from = UdpEndpoint::from(QHostAddress::LocalHost, quint16(asker));
                tickets.push_back(admission->admit(words[2], &from));
                askers.push_back(asker);
                // Refused is tested before joined, so a ticket reporting both is recorded as 'r'.
                got += tickets.back().refused() ? 'r' : tickets.back().joined() ? 'j' : 'o';
            }
        }
        EXPECT_EQ(got, row.got);
        for (std::size_t i = 0; i < tickets.size(); ++i) {
            // Joined and refused asks are skipped because only asks that went out are checked for
            // cancellation and share.
            if (got[i] != 'o')
                continue;
            const bool ended = std::find(row.ended.begin(), row.ended.end(), int(i)) != row.ended.end();
            EXPECT_EQ(tickets[i].cancel()->isCancelled(), ended) << "ask " << i;
            // An ended ask is not checked for its share unless `countedTo` names an asker for it.
            char countedTo = ended ? 0 : askers[i];
            for (const auto& [ask, other] : row.countedTo) {
                if (ask == int(i))
                    countedTo = other;
            }
            if (countedTo) {
                // The share must equal the uid of whichever asker the slot is charged to.
                EXPECT_EQ(tickets[i].cancel()->share(), qint64(uidOf(countedTo))) << "ask " << i;
            }
        }
    }
}
