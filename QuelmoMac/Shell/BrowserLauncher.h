#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace quelmo {

// Opens `url` in the user's web browser through the desktop's opener: xdg-open, else the program
// $BROWSER names, else sensible-browser. The address goes to the opener's arguments only, never to
// a log (a sign-in page's address carries the state its callback must bring back), and the
// opener's own output, which repeats it, is dropped.
// `failed` runs, while `context` lives, when no opener exists, it cannot start, or it ends with an
// error (no browser behind it). An opener that hands the page to a running browser ends at once;
// one that runs the browser itself ends with it, so a failure can come late.
void openInBrowser(const QUrl& url, QObject* context, std::function<void()> failed);

// The window's web links, opened as the sign-in page is (openInBrowser). The last web address no
// browser could open is kept for the window to show, so the person can open it by hand.
class BrowserLauncher : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The address of the last page no browser could open; empty once dismissed.
    Q_PROPERTY(QString unopenedAddress READ unopenedAddress NOTIFY unopenedAddressChanged)

public:
    using Opener = std::function<void(const QUrl& url, QObject* context, std::function<void()> failed)>;

    explicit BrowserLauncher(QObject* parent = nullptr);
    BrowserLauncher(Opener opener, QObject* parent = nullptr);

    QString unopenedAddress() const { return m_unopenedAddress; }

    // Only web pages (http and https with a host) are opened; anything else is ignored.
    Q_INVOKABLE void open(const QUrl& url);
    Q_INVOKABLE void dismiss();

signals:
    void unopenedAddressChanged();

private:
    void setUnopenedAddress(const QString& address);

    Opener m_opener;
    QString m_unopenedAddress;
};

} // namespace quelmo
