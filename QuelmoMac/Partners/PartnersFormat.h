#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quelmo {

// The partners views' text rules.
class PartnersFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit PartnersFormat(QObject* parent = nullptr) : QObject(parent) {}

    // The protection time of cards and rows ("1H 5 MIN"); empty for no date.
    Q_INVOKABLE QString elapsedText(const QDateTime& since) const;
    Q_INVOKABLE QString elapsedWords(const QDateTime& since) const;
    // What the code field keeps of a typed or pasted text: upper-cased, at most six characters.
    Q_INVOKABLE QString inviteInput(const QString& typed) const;
    // Characters as a person counts them.
    Q_INVOKABLE int characterCount(const QString& text) const;
};

} // namespace quelmo
