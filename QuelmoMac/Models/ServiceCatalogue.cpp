#include "ServiceCatalogue.h"

#include <string_view>

namespace quelmo {

namespace {

// Which category each service belongs to: the same ids in the same order as the catalogue, kept
// as a table of its own so a category never depends on a position in the catalogue.
constexpr std::pair<std::u16string_view, ServiceCategory::Case> serviceCategories[] = {
    {u"facebook", ServiceCategory::socialMedia},
    {u"instagram", ServiceCategory::socialMedia},
    {u"tiktok", ServiceCategory::socialMedia},
    {u"twitter", ServiceCategory::socialMedia},
    {u"snapchat", ServiceCategory::socialMedia},
    {u"reddit", ServiceCategory::socialMedia},
    {u"pinterest", ServiceCategory::socialMedia},
    {u"tumblr", ServiceCategory::socialMedia},
    {u"linkedin", ServiceCategory::socialMedia},
    {u"bluesky", ServiceCategory::socialMedia},
    {u"onlyfans", ServiceCategory::socialMedia},
    {u"imgur", ServiceCategory::socialMedia},
    {u"9gag", ServiceCategory::socialMedia},
    {u"tinder", ServiceCategory::dating},
    {u"bumble", ServiceCategory::dating},
    {u"hinge", ServiceCategory::dating},
    {u"plenty_of_fish", ServiceCategory::dating},
    {u"wizz", ServiceCategory::dating},
    {u"okcupid", ServiceCategory::dating},
    {u"match", ServiceCategory::dating},
    {u"grindr", ServiceCategory::dating},
    {u"badoo", ServiceCategory::dating},
    {u"eharmony", ServiceCategory::dating},
    {u"coffee_meets_bagel", ServiceCategory::dating},
    {u"betway", ServiceCategory::gambling},
    {u"betfair", ServiceCategory::gambling},
    {u"betano", ServiceCategory::gambling},
    {u"blaze", ServiceCategory::gambling},
    {u"draftkings", ServiceCategory::gambling},
    {u"fanduel", ServiceCategory::gambling},
    {u"betmgm", ServiceCategory::gambling},
    {u"bet365", ServiceCategory::gambling},
    {u"pokerstars", ServiceCategory::gambling},
    {u"caesars_sportsbook", ServiceCategory::gambling},
    {u"bovada", ServiceCategory::gambling},
    {u"youtube", ServiceCategory::streaming},
    {u"netflix", ServiceCategory::streaming},
    {u"twitch", ServiceCategory::streaming},
    {u"disneyplus", ServiceCategory::streaming},
    {u"spotify", ServiceCategory::streaming},
    {u"hulu", ServiceCategory::streaming},
    {u"max", ServiceCategory::streaming},
    {u"hbomax", ServiceCategory::streaming},
    {u"paramountplus", ServiceCategory::streaming},
    {u"peacock_tv", ServiceCategory::streaming},
    {u"crunchyroll", ServiceCategory::streaming},
    {u"soundcloud", ServiceCategory::streaming},
    {u"plex", ServiceCategory::streaming},
    {u"steam", ServiceCategory::gaming},
    {u"epic_games", ServiceCategory::gaming},
    {u"roblox", ServiceCategory::gaming},
    {u"discord", ServiceCategory::gaming},
    {u"minecraft", ServiceCategory::gaming},
    {u"riot_games", ServiceCategory::gaming},
    {u"leagueoflegends", ServiceCategory::gaming},
    {u"valorant", ServiceCategory::gaming},
    {u"playstation", ServiceCategory::gaming},
    {u"xboxlive", ServiceCategory::gaming},
    {u"nintendo", ServiceCategory::gaming},
    {u"telegram", ServiceCategory::messaging},
    {u"whatsapp", ServiceCategory::messaging},
    {u"signal", ServiceCategory::messaging},
    {u"skype", ServiceCategory::messaging},
    {u"slack", ServiceCategory::messaging},
    {u"viber", ServiceCategory::messaging},
    {u"kik", ServiceCategory::messaging},
    {u"chatgpt", ServiceCategory::ai},
    {u"claude", ServiceCategory::ai},
    {u"gemini", ServiceCategory::ai},
    {u"copilot", ServiceCategory::ai},
    {u"deepseek", ServiceCategory::ai},
    {u"perplexity", ServiceCategory::ai},
    {u"grok", ServiceCategory::ai},
    {u"amazon", ServiceCategory::shopping},
    {u"temu", ServiceCategory::shopping},
    {u"shein", ServiceCategory::shopping},
    {u"ebay", ServiceCategory::shopping},
    {u"aliexpress", ServiceCategory::shopping},
};

} // namespace

const std::array<ServiceCategory, 8>& ServiceCategory::allCases()
{
    static constexpr std::array<ServiceCategory, 8> cases{socialMedia, dating,    gambling, streaming,
                                                          gaming,      messaging, ai,       shopping};
    return cases;
}

QString ServiceCategory::rawValue() const
{
    switch (m_case) {
    case socialMedia: return QStringLiteral("Social Media");
    case dating: return QStringLiteral("Dating");
    case gambling: return QStringLiteral("Gambling");
    case streaming: return QStringLiteral("Streaming");
    case gaming: return QStringLiteral("Gaming");
    case messaging: return QStringLiteral("Messaging");
    case ai: return QStringLiteral("AI");
    case shopping: return QStringLiteral("Shopping");
    }
    Q_UNREACHABLE();
}

std::optional<ServiceCategory> ServiceCategory::fromRawValue(QStringView text)
{
    for (const ServiceCategory category : allCases())
        if (category.rawValue() == text)
            return category;
    return std::nullopt;
}

size_t qHash(ServiceCategory category, size_t seed)
{
    return qHash(category.rawValue(), seed);
}

const QList<ServiceDefinition>& serviceCatalogue()
{
    static const QList<ServiceDefinition> catalogue{
        {QStringLiteral("facebook"), QStringLiteral("Facebook"), QStringLiteral("facebook.com")},
        {QStringLiteral("instagram"), QStringLiteral("Instagram"), QStringLiteral("instagram.com")},
        {QStringLiteral("tiktok"), QStringLiteral("TikTok"), QStringLiteral("tiktok.com")},
        {QStringLiteral("twitter"), QStringLiteral("X / Twitter"), QStringLiteral("x.com")},
        {QStringLiteral("snapchat"), QStringLiteral("Snapchat"), QStringLiteral("snapchat.com")},
        {QStringLiteral("reddit"), QStringLiteral("Reddit"), QStringLiteral("reddit.com")},
        {QStringLiteral("pinterest"), QStringLiteral("Pinterest"), QStringLiteral("pinterest.com")},
        {QStringLiteral("tumblr"), QStringLiteral("Tumblr"), QStringLiteral("tumblr.com")},
        {QStringLiteral("linkedin"), QStringLiteral("LinkedIn"), QStringLiteral("linkedin.com")},
        {QStringLiteral("bluesky"), QStringLiteral("Bluesky"), QStringLiteral("bsky.app")},
        {QStringLiteral("onlyfans"), QStringLiteral("OnlyFans"), QStringLiteral("onlyfans.com")},
        {QStringLiteral("imgur"), QStringLiteral("Imgur"), QStringLiteral("imgur.com")},
        {QStringLiteral("9gag"), QStringLiteral("9GAG"), QStringLiteral("9gag.com")},
        {QStringLiteral("tinder"), QStringLiteral("Tinder"), QStringLiteral("tinder.com")},
        {QStringLiteral("bumble"), QStringLiteral("Bumble"), QStringLiteral("bumble.com")},
        {QStringLiteral("hinge"), QStringLiteral("Hinge"), QStringLiteral("hinge.co")},
        {QStringLiteral("plenty_of_fish"), QStringLiteral("Plenty of Fish"), QStringLiteral("pof.com")},
        {QStringLiteral("wizz"), QStringLiteral("Wizz"), QStringLiteral("wizz.chat")},
        {QStringLiteral("okcupid"), QStringLiteral("OkCupid"), QStringLiteral("okcupid.com")},
        {QStringLiteral("match"), QStringLiteral("Match"), QStringLiteral("match.com")},
        {QStringLiteral("grindr"), QStringLiteral("Grindr"), QStringLiteral("grindr.com")},
        {QStringLiteral("badoo"), QStringLiteral("Badoo"), QStringLiteral("badoo.com")},
        {QStringLiteral("eharmony"), QStringLiteral("eHarmony"), QStringLiteral("eharmony.com")},
        {QStringLiteral("coffee_meets_bagel"), QStringLiteral("Coffee Meets Bagel"), QStringLiteral("coffeemeetsbagel.com")},
        {QStringLiteral("betway"), QStringLiteral("Betway"), QStringLiteral("betway.com")},
        {QStringLiteral("betfair"), QStringLiteral("Betfair"), QStringLiteral("betfair.com")},
        {QStringLiteral("betano"), QStringLiteral("Betano"), QStringLiteral("betano.com")},
        {QStringLiteral("blaze"), QStringLiteral("Blaze"), QStringLiteral("blaze.com")},
        {QStringLiteral("draftkings"), QStringLiteral("DraftKings"), QStringLiteral("draftkings.com")},
        {QStringLiteral("fanduel"), QStringLiteral("FanDuel"), QStringLiteral("fanduel.com")},
        {QStringLiteral("betmgm"), QStringLiteral("BetMGM"), QStringLiteral("betmgm.com")},
        {QStringLiteral("bet365"), QStringLiteral("Bet365"), QStringLiteral("bet365.com")},
        {QStringLiteral("pokerstars"), QStringLiteral("PokerStars"), QStringLiteral("pokerstars.com")},
        {QStringLiteral("caesars_sportsbook"), QStringLiteral("Caesars Sportsbook"), QStringLiteral("caesars.com")},
        {QStringLiteral("bovada"), QStringLiteral("Bovada"), QStringLiteral("bovada.lv")},
        {QStringLiteral("youtube"), QStringLiteral("YouTube"), QStringLiteral("youtube.com")},
        {QStringLiteral("netflix"), QStringLiteral("Netflix"), QStringLiteral("netflix.com")},
        {QStringLiteral("twitch"), QStringLiteral("Twitch"), QStringLiteral("twitch.tv")},
        {QStringLiteral("disneyplus"), QStringLiteral("Disney+"), QStringLiteral("disneyplus.com")},
        {QStringLiteral("spotify"), QStringLiteral("Spotify"), QStringLiteral("spotify.com")},
        {QStringLiteral("hulu"), QStringLiteral("Hulu"), QStringLiteral("hulu.com")},
        {QStringLiteral("max"), QStringLiteral("MAX"), QStringLiteral("max.com")},
        {QStringLiteral("hbomax"), QStringLiteral("HBO Max"), QStringLiteral("hbomax.com")},
        {QStringLiteral("paramountplus"), QStringLiteral("Paramount+"), QStringLiteral("paramountplus.com")},
        {QStringLiteral("peacock_tv"), QStringLiteral("Peacock"), QStringLiteral("peacocktv.com")},
        {QStringLiteral("crunchyroll"), QStringLiteral("Crunchyroll"), QStringLiteral("crunchyroll.com")},
        {QStringLiteral("soundcloud"), QStringLiteral("SoundCloud"), QStringLiteral("soundcloud.com")},
        {QStringLiteral("plex"), QStringLiteral("Plex"), QStringLiteral("plex.tv")},
        {QStringLiteral("steam"), QStringLiteral("Steam"), QStringLiteral("steampowered.com")},
        {QStringLiteral("epic_games"), QStringLiteral("Epic Games"), QStringLiteral("epicgames.com")},
        {QStringLiteral("roblox"), QStringLiteral("Roblox"), QStringLiteral("roblox.com")},
        {QStringLiteral("discord"), QStringLiteral("Discord"), QStringLiteral("discord.com")},
        {QStringLiteral("minecraft"), QStringLiteral("Minecraft"), QStringLiteral("minecraft.net")},
        {QStringLiteral("riot_games"), QStringLiteral("Riot Games"), QStringLiteral("riotgames.com")},
        {QStringLiteral("leagueoflegends"), QStringLiteral("League of Legends"), QStringLiteral("leagueoflegends.com")},
        {QStringLiteral("valorant"), QStringLiteral("Valorant"), QStringLiteral("playvalorant.com")},
        {QStringLiteral("playstation"), QStringLiteral("PlayStation"), QStringLiteral("playstation.com")},
        {QStringLiteral("xboxlive"), QStringLiteral("Xbox Live"), QStringLiteral("xbox.com")},
        {QStringLiteral("nintendo"), QStringLiteral("Nintendo"), QStringLiteral("nintendo.com")},
        {QStringLiteral("telegram"), QStringLiteral("Telegram"), QStringLiteral("telegram.org")},
        {QStringLiteral("whatsapp"), QStringLiteral("WhatsApp"), QStringLiteral("whatsapp.com")},
        {QStringLiteral("signal"), QStringLiteral("Signal"), QStringLiteral("signal.org")},
        {QStringLiteral("skype"), QStringLiteral("Skype"), QStringLiteral("skype.com")},
        {QStringLiteral("slack"), QStringLiteral("Slack"), QStringLiteral("slack.com")},
        {QStringLiteral("viber"), QStringLiteral("Viber"), QStringLiteral("viber.com")},
        {QStringLiteral("kik"), QStringLiteral("Kik"), QStringLiteral("kik.com")},
        {QStringLiteral("chatgpt"), QStringLiteral("ChatGPT"), QStringLiteral("chatgpt.com")},
        {QStringLiteral("claude"), QStringLiteral("Claude"), QStringLiteral("claude.ai")},
        {QStringLiteral("gemini"), QStringLiteral("Gemini"), QStringLiteral("gemini.google.com")},
        {QStringLiteral("copilot"), QStringLiteral("Copilot"), QStringLiteral("copilot.microsoft.com")},
        {QStringLiteral("deepseek"), QStringLiteral("DeepSeek"), QStringLiteral("deepseek.com")},
        {QStringLiteral("perplexity"), QStringLiteral("Perplexity"), QStringLiteral("perplexity.ai")},
        {QStringLiteral("grok"), QStringLiteral("Grok"), QStringLiteral("grok.com")},
        {QStringLiteral("amazon"), QStringLiteral("Amazon"), QStringLiteral("amazon.com")},
        {QStringLiteral("temu"), QStringLiteral("Temu"), QStringLiteral("temu.com")},
        {QStringLiteral("shein"), QStringLiteral("Shein"), QStringLiteral("shein.com")},
        {QStringLiteral("ebay"), QStringLiteral("eBay"), QStringLiteral("ebay.com")},
        {QStringLiteral("aliexpress"), QStringLiteral("AliExpress"), QStringLiteral("aliexpress.com")},
    };
    return catalogue;
}

const QHash<QString, ServiceCategory>& categoryMap()
{
    // A function-local static: built by the first caller, other threads wait for it.
    static const QHash<QString, ServiceCategory> map = [] {
        QHash<QString, ServiceCategory> m;
        m.reserve(qsizetype(std::size(serviceCategories)));
        for (const auto& [id, category] : serviceCategories)
            m.insert(QString::fromRawData(reinterpret_cast<const QChar*>(id.data()), qsizetype(id.size())), category);
        return m;
    }();
    return map;
}

std::optional<ServiceCategory> categoryOf(const QString& serviceId)
{
    const auto& map = categoryMap();
    const auto it = map.constFind(serviceId);
    if (it == map.constEnd())
        return std::nullopt;
    return *it;
}

QList<std::pair<ServiceCategory, QList<ServiceDefinition>>> servicesByCategory()
{
    QList<std::pair<ServiceCategory, QList<ServiceDefinition>>> groups;
    for (const ServiceCategory category : ServiceCategory::allCases()) {
        QList<ServiceDefinition> group;
        for (const ServiceDefinition& service : serviceCatalogue())
            if (categoryOf(service.id) == category)
                group.append(service);
        if (!group.isEmpty())
            groups.append({category, group});
    }
    return groups;
}

const ServiceDefinition* findService(QStringView id)
{
    for (const ServiceDefinition& service : serviceCatalogue())
        if (service.id == id)
            return &service;
    return nullptr;
}

const QList<SafeSearchEngine>& SafeSearchEngine::all()
{
    static const QList<SafeSearchEngine> engines{
        {QStringLiteral("google"), QStringLiteral("Google"), QStringLiteral("google.com")},
        {QStringLiteral("bing"), QStringLiteral("Bing"), QStringLiteral("bing.com")},
        {QStringLiteral("duckduckgo"), QStringLiteral("DuckDuckGo"), QStringLiteral("duckduckgo.com")},
        {QStringLiteral("youtube"), QStringLiteral("YouTube"), QStringLiteral("youtube.com")},
        {QStringLiteral("ecosia"), QStringLiteral("Ecosia"), QStringLiteral("ecosia.org")},
        {QStringLiteral("pixabay"), QStringLiteral("Pixabay"), QStringLiteral("pixabay.com")},
        {QStringLiteral("yandex"), QStringLiteral("Yandex"), QStringLiteral("yandex.com")},
    };
    return engines;
}

const QList<SafeSearchEngine>& safeSearchEngines()
{
    return SafeSearchEngine::all();
}

} // namespace quelmo
