#pragma once

class QAccessibleEvent;
class QQuickItem;

namespace quelmo {

// What a screen reader is told of an item, where Qt Quick 6.4 says less than is drawn:
// - a control that takes no input (`enabled: false`) is said to be disabled;
// - while a modal sheet is open, what lies behind it is not shown to a screen reader, and the
//   sheet is a modal dialog;
// - a checkable button of an exclusive group (`autoExclusive`) is a radio button, and one that
//   says `isPageTab` a page tab (Qt Quick Controls replace a button's `Accessible.role`);
// - a control that becomes usable or not says so when it changes;
// - a text input that takes typing is editable text (a bare `TextInput` too);
// - a spin box whose `value` is words ("09:00") reads them as its text and value, and gives the
//   number its keys step as `numericValue`, so that each change is said.
// - what an item tells as it is built (the name and description its bindings give it, the first
//   values of its states and visibility) is not sent: a screen reader meets the item as it is once
//   built, and a view of a hundred named controls built at once is not a hundred renames, which
//   a screen reader takes for a flood and then drops what follows (a message, a state);
// Everything else is Qt Quick's own description of the item (value, text and action interfaces).
// Once per process, before the first window (prepareDesignEngine calls it).
void describeItemsAsDrawn();

// `page` is a page to a screen reader: a panel named by its title (its first heading, unless it
// says `Accessible.name`), which a screen reader says when the keyboard comes into it.
void showAsPage(QQuickItem* page);

// `item` is left out of what a screen reader is told; its children are told in its place.
void hideFromScreenReader(QQuickItem* item);

// Whether `event` reaches a screen reader (describeItemsAsDrawn holds back what an item tells as
// it is built).
bool sentToScreenReader(const QAccessibleEvent* event);

// Whether an open modal sheet of `item`'s window covers it.
bool behindModalSheet(const QQuickItem* item);

} // namespace quelmo
