// The resolver under a device's pushed filter settings, over its real sockets: the adult-content
// filter and safe browsing refuse their test names, safe search rewrites the engines' host names
// to their safe hosts in the local zone, and the blocklist still wins over a rewrite.

#include "DnsWire.h"
#include "StandInTestCase.h"

#include <QTest>

using namespace quelmo::test;

Q_DECLARE_METATYPE(quelmo::test::Json)

namespace {

Json filterConfig(bool parental, bool safeBrowsing, const Json& safeSearch)
{
    return {{"parental", parental}, {"safe_search", safeSearch}, {"safe_browsing", safeBrowsing}};
}

Json engines(bool enabled, std::initializer_list<const char*> on)
{
    Json safeSearch = {{"enabled", enabled}};
    for (const char* engine : {"google", "bing", "duckduckgo", "youtube", "ecosia", "pixabay", "yandex"})
        safeSearch[engine] = std::find_if(on.begin(), on.end(), [engine](const char* e) { return std::string(e) == engine; })
            != on.end();
    return safeSearch;
}

} // namespace

class TestStandInFilters : public StandInTestCase {
    Q_OBJECT

    // Pushes `config` for a fresh device and asks its resolver for `name`.
    DnsReply ask(const Json& config, const QByteArray& name, quint16 type, const Json& blockedDomains = Json::array())
    {
        const User user = m_client->signUp();
        const QString clientId = s(m_client->post(QStringLiteral("/functions/v1/agh-provision"), Json::object(),
                                                  user.accessToken).json()["client_id"]);
        const Json device = m_client->insert(QStringLiteral("devices"),
                                             {{"user_id", str(user.id)}, {"agh_client_id", str(clientId)}}, user);
        const Reply pushed = m_client->post(QStringLiteral("/functions/v1/agh-update-client"),
                                            {{"device_id", device["id"]}, {"filter_config", config},
                                             {"blocked_domains", blockedDomains}},
                                            user.accessToken);
        if (pushed.status != 200)
            return {};
        return readDnsReply(m_client->send("POST", m_standIn->dohURL() + clientId, dnsQuery(name, type),
                                           {{"Content-Type", "application/dns-message"}}, {}, false).body);
    }

private slots:
    void answers_data()
    {
        QTest::addColumn<Json>("config");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("type");
        QTest::addColumn<Json>("blocked");
        QTest::addColumn<int>("rcode");
        QTest::addColumn<QStringList>("records");

        const Json allOff = filterConfig(false, false, engines(false, {}));
        const Json adult = filterConfig(true, false, engines(false, {}));
        const Json safeBrowsing = filterConfig(false, true, engines(false, {}));
        const Json google = filterConfig(false, false, engines(true, {"google"}));
        const Json none = Json::array();
        const QStringList loopback{QStringLiteral("adult.quelmo.test A 127.0.0.1")};

        QTest::newRow("adult name, filter off") << allOff << QByteArray("adult.quelmo.test") << 1 << none << 0 << loopback;
        QTest::newRow("adult name, filter on") << adult << QByteArray("adult.quelmo.test") << 1 << none << 0
                                               << QStringList{QStringLiteral("adult.quelmo.test A 0.0.0.0")};
        QTest::newRow("below an adult name, IPv6") << adult << QByteArray("www.explicit.quelmo.test") << 28 << none << 0
                                                   << QStringList{QStringLiteral("www.explicit.quelmo.test AAAA ::")};
        QTest::newRow("other local names stay") << adult << QByteArray("app.quelmo.test") << 1 << none << 0
                                                << QStringList{QStringLiteral("app.quelmo.test A 127.0.0.1")};
        QTest::newRow("unsafe name, safe browsing on") << safeBrowsing << QByteArray("phishing.quelmo.test") << 1 << none << 0
                                                       << QStringList{QStringLiteral("phishing.quelmo.test A 0.0.0.0")};
        QTest::newRow("adult name, only safe browsing on") << safeBrowsing << QByteArray("adult.quelmo.test") << 1 << none
                                                           << 0 << loopback;
        QTest::newRow("engine off is refused as outside") << allOff << QByteArray("www.google.com") << 1 << none << 5
                                                          << QStringList{};
        QTest::newRow("google rewritten")
            << google << QByteArray("www.google.com") << 1 << none << 0
            << QStringList{QStringLiteral("www.google.com CNAME google.safesearch.quelmo.test"),
                           QStringLiteral("google.safesearch.quelmo.test A 127.0.0.1")};
        QTest::newRow("google rewritten, IPv6")
            << google << QByteArray("google.com") << 28 << none << 0
            << QStringList{QStringLiteral("google.com CNAME google.safesearch.quelmo.test"),
                           QStringLiteral("google.safesearch.quelmo.test AAAA ::1")};
        QTest::newRow("another engine untouched") << google << QByteArray("www.bing.com") << 1 << none << 5 << QStringList{};
        QTest::newRow("only the engine's own hosts") << google << QByteArray("mail.google.com") << 1 << none << 5
                                                     << QStringList{};
        QTest::newRow("engine on, master off") << filterConfig(false, false, engines(false, {"google"}))
                                               << QByteArray("www.google.com") << 1 << none << 5 << QStringList{};
        QTest::newRow("an older row's single Boolean")
            << filterConfig(false, false, Json(true)) << QByteArray("www.youtube.com") << 1 << none << 0
            << QStringList{QStringLiteral("www.youtube.com CNAME youtube.safesearch.quelmo.test"),
                           QStringLiteral("youtube.safesearch.quelmo.test A 127.0.0.1")};
        QTest::newRow("the blocklist wins over a rewrite")
            << filterConfig(false, false, engines(true, {"youtube"})) << QByteArray("m.youtube.com") << 1
            << Json::array({"youtube.com"}) << 0 << QStringList{QStringLiteral("m.youtube.com A 0.0.0.0")};
    }

    void answers()
    {
        QFETCH(Json, config);
        QFETCH(QByteArray, name);
        QFETCH(int, type);
        QFETCH(Json, blocked);
        QFETCH(int, rcode);
        QFETCH(QStringList, records);
        const DnsReply reply = ask(config, name, quint16(type), blocked);
        QCOMPARE(reply.rcode, rcode);
        QCOMPARE(reply.records, records);
    }
};

QTEST_GUILESS_MAIN(TestStandInFilters)
#include "tst_standin_filters.moc"
