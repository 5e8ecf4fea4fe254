#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QUrl>

namespace quelmo {

// Addresses of the favicons the demonstrations show, on the public favicon service named by the
// build settings.
class DemoFavicons : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit DemoFavicons(QObject* parent = nullptr) : QObject(parent) {}
    // "<service>/s2/favicons?domain=<host>&sz=32"; an empty URL when that does not parse.
    Q_INVOKABLE QUrl url(const QString& host) const;
    static QUrl url(const QString& serviceBase, const QString& host);
};

} // namespace quelmo
