#pragma once

class QQuickItem;

namespace quelmo {

// What a screen reader is told of an item, where Qt Quick 6.4 says less than is drawn:
// - a control that takes no input (`enabled: false`) is said to be disabled;
// - while a modal sheet is open, what lies behind it is not shown to a screen reader, and the
//   sheet is a modal dialog;
// - a checkable button of an exclusive group (`autoExclusive`) is a radio button.
// Once per process, before the first window (prepareDesignEngine calls it).
void describeItemsAsDrawn();

// Whether an open modal sheet of `item`'s window covers it.
bool behindModalSheet(const QQuickItem* item);

} // namespace quelmo
