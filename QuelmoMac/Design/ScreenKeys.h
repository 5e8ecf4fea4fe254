#pragma once

#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

namespace quelmo {

class ScreenKeysAttached;

// The keyboard conventions every screen follows, attached to the screen's root item (or to the
// root of a pushed route, a sheet, the popover):
//
//     MacBlocklistView {
//         ScreenKeys.primaryAction: addButton      // Return / Enter press it when shown and enabled
//         ScreenKeys.backAction: backButton        // Escape and Alt+Left press it
//         ScreenKeys.onEscapePressed: sheet.close() // or handle Escape yourself (no backAction)
//     }
//
// A page pushed on a destination needs no declaration of its own: its `MacBackButton` is marked
// `ScreenKeys.goesBack`, and the window's root (`ScreenKeys.backSearch: stage`) presses the one
// shown when Escape or Alt+Left reach it unused. An open sheet or popup takes Escape first.
// Neither way back is pressed while the focused text field holds what the user typed: the page
// and the text stay.
//
// Keys reach the innermost screen first: the focused item sees them, then its parents up to the
// screen root. A focused button takes Return and Enter itself, in every window and popup (see
// pressFocusedButtonsOnReturn), unless it says `ScreenKeys.returnPresses: false`; Space is the
// button's own.
// Buttons of Quelmo.Design take Tab focus and draw `FocusRing`; give any other clickable item
// `activeFocusOnTab: true`, a `FocusRing {}` and a `clicked()` signal, or build it on
// `QuelmoPressable`. The main window hands the focus to the screen it shows.
class ScreenKeys : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("ScreenKeys is used as an attached property")
    QML_ATTACHED(ScreenKeysAttached)
public:
    static ScreenKeysAttached* qmlAttachedProperties(QObject* object);

    // Presses `item` the way a click would: AbstractButton's click(), else its clicked() signal.
    // False when the item is missing, hidden or disabled.
    static bool press(QQuickItem* item);

    // The `goesBack` button shown inside `root` (visible and enabled; the last in item order, the
    // page on top, when a transition shows two), or null.
    static QQuickItem* shownBackButton(QQuickItem* root);

    // From now on Return and Enter press the button (or switch) that has the keyboard focus, as
    // Space does; Qt's buttons take only Space. Text fields keep their own Return. Once per process.
    static void pressFocusedButtonsOnReturn();
};

// The desktop's own keys for application-wide commands, for Shortcut sequences and for hints:
//     Shortcut { sequence: DesktopKeys.quit; onActivated: app.quit() }
//     Text { text: DesktopKeys.quitText }            // "Ctrl+Q" here
class DesktopKeys : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString quit READ quit CONSTANT)
    Q_PROPERTY(QString quitText READ quitText CONSTANT)
public:
    explicit DesktopKeys(QObject* parent = nullptr) : QObject(parent) {}
    // The desktop's quit key; Ctrl+Q where the platform names none.
    static QKeySequence quitSequence();
    QString quit() const { return quitSequence().toString(QKeySequence::PortableText); }
    QString quitText() const { return quitSequence().toString(QKeySequence::NativeText); }
};

class ScreenKeysAttached : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* primaryAction READ primaryAction WRITE setPrimaryAction NOTIFY primaryActionChanged)
    Q_PROPERTY(QQuickItem* backAction READ backAction WRITE setBackAction NOTIFY backActionChanged)
    // This button leads back from the page it is on (see backSearch).
    Q_PROPERTY(bool goesBack READ goesBack WRITE setGoesBack NOTIFY goesBackChanged)
    // Where to look for a shown `goesBack` button when Escape or Alt+Left reach this item unused
    // by the screens inside it.
    Q_PROPERTY(QQuickItem* backSearch READ backSearch WRITE setBackSearch NOTIFY backSearchChanged)
    // False lets every key pass through to the parents (a screen that is being replaced).
    Q_PROPERTY(bool enabled READ isEnabled WRITE setEnabled NOTIFY enabledChanged)
    // False on a focused button: Return does not press it but goes on to the screen, as on the
    // pages around it (a tick box on a page that Return moves on from; Space still ticks it).
    Q_PROPERTY(bool returnPresses READ returnPresses WRITE setReturnPresses NOTIFY returnPressesChanged)

public:
    explicit ScreenKeysAttached(QObject* attachee);

    QQuickItem* primaryAction() const { return m_primary; }
    void setPrimaryAction(QQuickItem* item);
    QQuickItem* backAction() const { return m_back; }
    void setBackAction(QQuickItem* item);
    bool goesBack() const { return m_goesBack; }
    void setGoesBack(bool goesBack);
    QQuickItem* backSearch() const { return m_backSearch; }
    void setBackSearch(QQuickItem* item);
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    bool returnPresses() const { return m_returnPresses; }
    void setReturnPresses(bool presses);

    // What the screen does with a key that reached its root; true when it was used.
    bool handleKey(int key, Qt::KeyboardModifiers modifiers);

signals:
    void primaryActionChanged();
    void backActionChanged();
    void goesBackChanged();
    void backSearchChanged();
    void enabledChanged();
    void returnPressesChanged();
    // Escape reached the screen and no back action could take it.
    void escapePressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QQuickItem> m_item;
    QPointer<QQuickItem> m_primary;
    QPointer<QQuickItem> m_back;
    QPointer<QQuickItem> m_backSearch;
    bool m_goesBack = false;
    bool m_enabled = true;
    bool m_returnPresses = true;
};

} // namespace quelmo
