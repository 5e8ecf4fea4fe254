#include "Elision.h"

#include <QFontMetricsF>
#include <QStringList>

// Qt's own copy of the public suffix list, the one its cookie jar uses.
#include <QtNetwork/private/qtldurl_p.h>

namespace quelmo {

QString registrableEnd(const QString& text)
{
    if (text.isEmpty() || text.contains(QLatin1Char(' ')) || text.startsWith(QLatin1Char('.'))
        || text.endsWith(QLatin1Char('.')))
        return {};
    const QStringList labels = text.split(QLatin1Char('.'));
    if (labels.size() < 2 || labels.contains(QString()))
        return {};
    // The longest suffix on the list, with the one label before it; a suffix alone has none.
    for (qsizetype i = 0; i < labels.size(); ++i) {
        const QString suffix = labels.mid(i).join(QLatin1Char('.'));
        if (qIsEffectiveTLD(suffix.toLower()))
            return i == 0 ? QString() : labels.mid(i - 1).join(QLatin1Char('.'));
    }
    return {};
}

QString elideMiddle(const QString& text, const QFontMetricsF& metrics, qreal width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    const QString ellipsis(QChar(0x2026));
    const QString end = registrableEnd(text);
    if (end.isEmpty() || end == text || metrics.horizontalAdvance(ellipsis + end) > width)
        return metrics.elidedText(text, Qt::ElideMiddle, width);
    // The longest start that fits before "…" and the kept end.
    const QString start = text.first(text.size() - end.size());
    qsizetype fits = 0;
    qsizetype tooLong = start.size();
    while (tooLong - fits > 1) {
        const qsizetype middle = (fits + tooLong) / 2;
        if (metrics.horizontalAdvance(start.first(middle) + ellipsis + end) <= width)
            fits = middle;
        else
            tooLong = middle;
    }
    return start.first(fits) + ellipsis + end;
}

} // namespace quelmo
