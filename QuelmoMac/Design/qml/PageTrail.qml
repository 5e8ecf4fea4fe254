import QtQml
import Quelmo.Design

// The way back through a screen's pages, for the keyboard: where it was on each page left for a
// deeper one, so that going back, at any depth, gives it to the control that opened the page left,
// scrolled into view and ringed after a key. `key` names a page as the screen does (its depth in
// a stack, its route's name).
//
//     trail.leave(depth, view.currentItem); trail.enter(view.push(page))   // opening
//     view.pop(); trail.back(depth, view.currentItem)                        // going back
QtObject {
    property var places: ({})

    // `page`, shown as `key`, makes way for a deeper page: where the keyboard is on it.
    function leave(key, page) { places[key] = KeyboardFocus.focusPlace(page) }
    // The page opened takes the keyboard; after a key, Tab goes on from it.
    function enter(page) { KeyboardFocus.enterPage(page) }
    // Back on `page`, shown as `key`: the control that opened the page left has the keyboard.
    function back(key, page) { KeyboardFocus.returnTo(page, places[key] || ({})) }
}
