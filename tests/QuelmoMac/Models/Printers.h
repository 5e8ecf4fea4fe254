#pragma once

// Readable GoogleTest failure messages for the Qt types the records hold.

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const QUuid& id, std::ostream* os)
{
    *os << id.toString(QUuid::WithoutBraces).toStdString();
}

inline void PrintTo(const QDateTime& t, std::ostream* os)
{
    *os << t.toUTC().toString(Qt::ISODateWithMs).toStdString();
}
