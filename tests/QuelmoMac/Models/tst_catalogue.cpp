#include "Printers.h"

#include <Models/ServiceCatalogue.h>

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include <thread>

using namespace quelmo;

TEST(ServiceCatalogue, HoldsSeventyEightUniqueServicesWithBareDomains)
{
    const auto& catalogue = serviceCatalogue();
    ASSERT_EQ(catalogue.size(), 78);
    EXPECT_EQ(catalogue.first().id, QStringLiteral("facebook"));
    EXPECT_EQ(catalogue.last().id, QStringLiteral("aliexpress"));

    const QRegularExpression idPattern(QStringLiteral("^[a-z0-9_]+$"));
    const QRegularExpression domainPattern(QStringLiteral("^[a-z0-9-]+(\\.[a-z0-9-]+)+$"));
    QSet<QString> ids;
    for (const ServiceDefinition& service : catalogue) {
        EXPECT_TRUE(idPattern.match(service.id).hasMatch()) << service.id.toStdString();
        EXPECT_TRUE(domainPattern.match(service.primaryDomain).hasMatch()) << service.primaryDomain.toStdString();
        EXPECT_FALSE(service.name.isEmpty());
        ids.insert(service.id);
    }
    EXPECT_EQ(ids.size(), 78);
    // The category table lists exactly the catalogue's ids.
    EXPECT_EQ(categoryMap().size(), 78);
    for (const QString& id : ids)
        EXPECT_TRUE(categoryOf(id)) << id.toStdString();
}

TEST(ServiceCatalogue, GroupsByCategoryInCaseOrder)
{
    const auto groups = servicesByCategory();
    ASSERT_EQ(groups.size(), 8);
    const int counts[] = {13, 11, 11, 13, 11, 7, 7, 5};
    qsizetype position = 0;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(groups[i].first, ServiceCategory::allCases()[i]);
        ASSERT_EQ(groups[i].second.size(), counts[i]) << groups[i].first.rawValue().toStdString();
        // Each group is the next run of the catalogue, in catalogue order.
        for (const ServiceDefinition& service : groups[i].second)
            EXPECT_EQ(service.id, serviceCatalogue()[position++].id);
    }
    EXPECT_EQ(groups.first().first.rawValue(), QStringLiteral("Social Media"));
    EXPECT_EQ(groups.last().first.rawValue(), QStringLiteral("Shopping"));
    const auto& streaming = groups[3].second;
    EXPECT_EQ(streaming.first().id, QStringLiteral("youtube"));
    EXPECT_EQ(streaming.last().id, QStringLiteral("plex"));
}

TEST(ServiceCatalogue, LookupIsExact)
{
    const ServiceDefinition* facebook = findService(u"facebook");
    ASSERT_TRUE(facebook);
    EXPECT_EQ(facebook, &serviceCatalogue().first());
    EXPECT_FALSE(findService(u"Facebook"));
    EXPECT_FALSE(findService(u""));

    const ServiceDefinition* max = findService(u"max");
    const ServiceDefinition* hbomax = findService(u"hbomax");
    ASSERT_TRUE(max && hbomax);
    EXPECT_NE(max, hbomax);
    EXPECT_EQ(max->name, QStringLiteral("MAX"));
    EXPECT_EQ(hbomax->name, QStringLiteral("HBO Max"));
    EXPECT_EQ(categoryOf(max->id), categoryOf(hbomax->id));
    EXPECT_EQ(categoryOf(QStringLiteral("altavista")), std::nullopt);
}

TEST(ServiceCategory, RawValuesAreExactAndHashAsText)
{
    const char* raw[] = {"Social Media", "Dating", "Gambling", "Streaming", "Gaming", "Messaging", "AI", "Shopping"};
    for (int i = 0; i < 8; ++i) {
        const ServiceCategory category = ServiceCategory::allCases()[i];
        EXPECT_EQ(category.rawValue(), QString::fromUtf8(raw[i]));
        EXPECT_EQ(ServiceCategory::fromRawValue(QString::fromUtf8(raw[i])), category);
        EXPECT_EQ(qHash(category, 7), qHash(QString::fromUtf8(raw[i]), 7));
    }
    EXPECT_EQ(ServiceCategory::fromRawValue(u"AI"), ServiceCategory(ServiceCategory::ai));
    for (const char16_t* text : {u"ai", u"social media", u"Social media", u"SOCIAL MEDIA", u"Shopping ", u""})
        EXPECT_EQ(ServiceCategory::fromRawValue(text), std::nullopt);
}

TEST(ServiceCatalogue, CategoryMapIsBuiltOnceUnderConcurrentFirstUse)
{
    const QHash<QString, ServiceCategory>* seen[2] = {};
    std::thread a([&] { seen[0] = &categoryMap(); });
    std::thread b([&] { seen[1] = &categoryMap(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->size(), 78);
}

TEST(SafeSearchEngine, SevenEnginesUnderBothNames)
{
    EXPECT_EQ(&SafeSearchEngine::all(), &safeSearchEngines());
    QStringList ids;
    for (const SafeSearchEngine& engine : safeSearchEngines()) {
        ids << engine.id;
        EXPECT_FALSE(engine.domain.contains(u'/'));
        EXPECT_EQ(engine.domain, engine.domain.toLower());
    }
    EXPECT_EQ(ids, QStringList({"google", "bing", "duckduckgo", "youtube", "ecosia", "pixabay", "yandex"}));
    EXPECT_EQ(safeSearchEngines()[2].name, QStringLiteral("DuckDuckGo"));
}
