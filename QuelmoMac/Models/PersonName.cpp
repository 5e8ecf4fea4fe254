#include "PersonName.h"

#include <QList>
#include <QTextBoundaryFinder>

namespace quelmo {

QString personName(const std::optional<QString>& displayName, const std::optional<QString>& email)
{
    if (displayName)
        return *displayName;
    if (email)
        return *email;
    return QStringLiteral("Partner");
}

QString leadingCharacters(QStringView text, qsizetype count)
{
    if (count <= 0 || text.isEmpty())
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype end = 0;
    for (qsizetype taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0)
            break;
        end = next;
    }
    return text.first(end).toString();
}

qsizetype characterCount(QStringView text)
{
    if (text.isEmpty())
        return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QString personInitials(QStringView name)
{
    const auto pieces = name.split(u' ', Qt::SkipEmptyParts);
    if (pieces.size() >= 2)
        return (leadingCharacters(pieces[0], 1) + leadingCharacters(pieces[1], 1)).toUpper();
    return leadingCharacters(name, 2).toUpper();
}

QString shortName(QStringView name)
{
    const qsizetype blank = name.indexOf(u' ');
    return (blank < 0 ? name : name.first(blank)).toString();
}

} // namespace quelmo
