#pragma once

#include <Qt>

class QQuickItem;

namespace quelmo {

// Scrolling a page by keyboard. A key that no item on its way used (the focused control, then its
// parents up to the window) scrolls the page the focus is on: Up and Down a line, PageUp and
// PageDown a view less a line, Home and End (also with Ctrl) to the top and the end. Not while the
// focus is in a text field; while it is in a popup, only the popup's own page (a sheet's list), not
// the one under it. A ScrollView around a marked page never scrolls on the arrows itself: this rule
// decides. A control of the page scrolled out of view hands the keyboard to the first one in view
// the way the page moved. A page's Flickable takes part once marked (ScrollToFocus
// marks the one it follows); the page is the marked, shown Flickable nearest to the focus: the one
// around it, else the first found below its parents, so the header's back button scrolls its page.
// A page that animates scrolls of its own gives a `stopScrolling()` function: a key stops them.
class KeyboardScroll {
public:
    // From now on, in every window of the process. Once per process (prepareDesignEngine calls it).
    static void follow();

    static void mark(QQuickItem* flickable);
    static bool isMarked(const QQuickItem* item);

    // Scrolls `flickable` for `key`; false when the key is not one that scrolls.
    static bool scroll(QQuickItem* flickable, int key, Qt::KeyboardModifiers modifiers);
};

} // namespace quelmo
