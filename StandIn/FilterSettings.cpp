#include "FilterSettings.h"

#include "DnsMessage.h"
#include "DohResolver.h"

namespace quelmo::standin {

namespace {

constexpr quint32 rewriteTtl = 60;

bool covers(const QStringList& domains, const QString& name)
{
    return std::any_of(domains.begin(), domains.end(), [&name](const QString& domain) {
        return !domain.isEmpty() && (name == domain || name.endsWith(QLatin1Char('.') + domain));
    });
}

bool switchOn(const Json& object, const char* key)
{
    return object.is_object() && object.value(key, Json(false)) == true;
}

// Safe search of one engine is enforced while the master switch and the engine's own are on;
// an older row's single Boolean stands for both.
bool enforcesSafeSearch(const Json& filterConfig, const char* engine)
{
    const Json safeSearch = filterConfig.is_object() ? filterConfig.value("safe_search", Json(nullptr)) : Json(nullptr);
    if (safeSearch.is_boolean())
        return safeSearch.get<bool>();
    return switchOn(safeSearch, "enabled") && switchOn(safeSearch, engine);
}

} // namespace

const QStringList& adultTestNames()
{
    static const QStringList names{QStringLiteral("adult.quelmo.test"), QStringLiteral("explicit.quelmo.test")};
    return names;
}

const QStringList& unsafeTestNames()
{
    static const QStringList names{QStringLiteral("malware.quelmo.test"), QStringLiteral("phishing.quelmo.test")};
    return names;
}

const QList<SafeSearchHosts>& safeSearchHosts()
{
    auto hosts = [](const char* engine, QStringList names) {
        return SafeSearchHosts{engine, std::move(names), QString::fromLatin1(engine) + QStringLiteral(".safesearch.quelmo.test")};
    };
    static const QList<SafeSearchHosts> table{
        hosts("google", {QStringLiteral("google.com"), QStringLiteral("www.google.com")}),
        hosts("bing", {QStringLiteral("bing.com"), QStringLiteral("www.bing.com")}),
        hosts("duckduckgo", {QStringLiteral("duckduckgo.com"), QStringLiteral("www.duckduckgo.com")}),
        hosts("youtube", {QStringLiteral("youtube.com"), QStringLiteral("www.youtube.com"), QStringLiteral("m.youtube.com"),
                          QStringLiteral("youtubei.googleapis.com")}),
        hosts("ecosia", {QStringLiteral("ecosia.org"), QStringLiteral("www.ecosia.org")}),
        hosts("pixabay", {QStringLiteral("pixabay.com"), QStringLiteral("www.pixabay.com")}),
        hosts("yandex", {QStringLiteral("yandex.com"), QStringLiteral("www.yandex.com"), QStringLiteral("yandex.ru"),
                         QStringLiteral("www.yandex.ru"), QStringLiteral("ya.ru")}),
    };
    return table;
}

std::optional<QByteArray> filteredAnswer(const DohResolver& resolver, const QByteArray& message,
                                         const Json& filterConfig, const QStringList& blockedNames)
{
    const auto query = dns::parseQuery(message);
    if (!query || !filterConfig.is_object() || covers(blockedNames, query->name))
        return std::nullopt;

    QStringList refused;
    if (switchOn(filterConfig, "parental"))
        refused << adultTestNames();
    if (switchOn(filterConfig, "safe_browsing"))
        refused << unsafeTestNames();
    if (covers(refused, query->name))
        return resolver.resolve(message, refused);

    for (const SafeSearchHosts& engine : safeSearchHosts()) {
        if (!engine.hosts.contains(query->name) || !enforcesSafeSearch(filterConfig, engine.engine))
            continue;
        QList<dns::Answer> answers{{dns::CNAME, rewriteTtl, dns::encodeName(engine.safeHost), {}}};
        if (query->type == dns::A)
            answers.append({dns::A, rewriteTtl, QByteArray::fromHex("7f000001"), engine.safeHost});
        else if (query->type == dns::AAAA)
            answers.append({dns::AAAA, rewriteTtl, QByteArray::fromHex("00000000000000000000000000000001"), engine.safeHost});
        return dns::buildResponse(*query, dns::NoError, answers);
    }
    return std::nullopt;
}

} // namespace quelmo::standin
