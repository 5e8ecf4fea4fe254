#include "SettingsRules.h"

#include <QTextBoundaryFinder>
#include <QUrl>
#include <QVariantMap>

#include <Models/ServiceCatalogue.h>

#include <cmath>

namespace quelmo {
namespace {

// The first `count` user-perceived characters of `text`.
QString leadingCharacters(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int i = 0; i < count && end < text.size(); ++i) {
        finder.setPosition(end);
        end = finder.toNextBoundary();
        if (end < 0)
            end = text.size();
    }
    return text.left(end);
}

} // namespace

QString platformLabel(const std::optional<QString>& platform)
{
    if (!platform)
        return QStringLiteral("Unknown");
    if (*platform == QLatin1String("ios"))
        return QStringLiteral("iPhone");
    if (*platform == QLatin1String("macos"))
        return QStringLiteral("Computer");
    return *platform;
}

QString lastSeenText(const std::optional<QDateTime>& lastSeen, const QDateTime& now)
{
    if (!lastSeen)
        return QStringLiteral("Offline");
    const double seconds = double(lastSeen->msecsTo(now)) / 1000.0;
    if (seconds < 120)
        return QStringLiteral("Just now");
    if (seconds < 3600)
        return QStringLiteral("%1m ago").arg(qint64(std::trunc(seconds / 60)));
    if (seconds < 86400)
        return QStringLiteral("%1h ago").arg(qint64(std::trunc(seconds / 3600)));
    return QStringLiteral("%1d ago").arg(qint64(std::trunc(seconds / 86400)));
}

QString initials(const QString& displayName)
{
    const QStringList words = displayName.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString letters = words.size() >= 2 ? leadingCharacters(words[0], 1) + leadingCharacters(words[1], 1)
                                              : leadingCharacters(displayName, 2);
    return letters.toUpper();
}

QString faviconURL(const QString& serviceBase, const QString& domain)
{
    QString base = serviceBase;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QStringLiteral("/s2/favicons?domain=") + QString::fromLatin1(QUrl::toPercentEncoding(domain))
        + QStringLiteral("&sz=32");
}

QVariantList safeSearchEngineEntries(const QString& faviconServiceBase)
{
    QVariantList list;
    for (const SafeSearchEngine& engine : SafeSearchEngine::all())
        list << QVariantMap{{QStringLiteral("id"), engine.id},
                            {QStringLiteral("name"), engine.name},
                            {QStringLiteral("domain"), engine.domain},
                            {QStringLiteral("faviconUrl"), faviconURL(faviconServiceBase, engine.domain)}};
    return list;
}

} // namespace quelmo
