#pragma once

#include <QUrl>

#include <functional>

class QObject;

namespace quelmo {

// Opens `url` in the user's web browser through the desktop's opener: xdg-open, else the program
// $BROWSER names, else sensible-browser. The address goes to the opener's arguments only, never to
// a log (a sign-in page's address carries the state its callback must bring back), and the
// opener's own output, which repeats it, is dropped.
// `failed` runs, while `context` lives, when no opener exists, it cannot start, or it ends with an
// error (no browser behind it). An opener that hands the page to a running browser ends at once;
// one that runs the browser itself ends with it, so a failure can come late.
void openInBrowser(const QUrl& url, QObject* context, std::function<void()> failed);

} // namespace quelmo
