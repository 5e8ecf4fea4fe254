/*
 * Watches the window every 100 ms, prints the setup stage, explainer pages and error texts on
 * standard output, and clicks each stage's main control by sending mouse events to the window. On
 * each tick, look() searches the item tree for the SetupGate, connects its stateChanged to
 * report(), and once the gate is Ready only waits for an alert screen. m_pressed remembers the
 * last clicked item, so a control is pressed once per stage until report() clears it on a new
 * state. The environment variable read in the constructor decides whether the application quits at
 * Ready, at the alert, or not at all.
 */
#include "SetupDriver.h"

#include "AppTypes.h"

#include <QCoreApplication>
#include <QMetaEnum>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>

namespace quelmo {
namespace {

// Gives the enum key with its first letter lowered, so Ready prints as "ready"; a value with no
// key gives an empty string.
QString stateName(SetupGate::State state)
{
    QString name = QString::fromLatin1(QMetaEnum::fromType<SetupGate::State>().valueToKey(int(state)));
    if (!name.isEmpty())
        name[0] = name[0].toLower();
    return name;
}

// Items made by loaders are not QObject children of the window's content: walk the item tree.
template<typename Visit>
void walk(QQuickItem* item, const Visit& visit)
{
    visit(item);
    for (QQuickItem* child : item->childItems())
        walk(child, visit);
}

// The gate is a QObject child of some item, not an item itself, so each item's direct children are
// searched; the first gate in depth-first order wins.
SetupGate* findGate(QQuickItem* root)
{
    SetupGate* gate = nullptr;
    walk(root, [&gate](QQuickItem* item) {
        if (!gate)
            gate = item->findChild<SetupGate*>(QString(), Qt::FindDirectChildrenOnly);
    });
    return gate;
}

// The first item of that name that is on screen and takes input.
QQuickItem* shownItem(QQuickItem* root, const QString& name)
{
    QQuickItem* found = nullptr;
    walk(root, [&](QQuickItem* item) {
        // The width check skips items that are laid out but collapsed to nothing.
        if (!found && item->objectName() == name && item->isVisible() && item->isEnabled() && item->width() > 0)
            found = item;
    });
    return found;
}

} // namespace

SetupDriver::SetupDriver(QQuickWindow* window, QObject* parent)
    : QObject(parent)
    , m_window(window)
{
    // Any other value, or none, sets neither flag and the application runs until it is closed.
    const QString mode = qEnvironmentVariable("QUELMO_TEST_DRIVE");
    m_quitWhenReady = mode == QLatin1String("until-ready");
    m_quitWhenAlertShown = mode == QLatin1String("until-alert");
    m_timer.setInterval(100);
    connect(&m_timer, &QTimer::timeout, this, &SetupDriver::look);
    m_timer.start();
}

void SetupDriver::look()
{
    if (!m_window)
        return;
    QQuickItem* root = m_window->contentItem();
    SetupGate* gate = findGate(root);
    // m_gate is a QPointer, so a destroyed gate reads as null here and a replacement is noticed
    // and connected; losing the gate also reports, as "loading".
    if (gate != m_gate) {
        m_gate = gate;
        if (gate)
            connect(gate, &SetupGate::stateChanged, this, &SetupDriver::report);
        report();
    }
    // At Ready nothing more is pressed; the only remaining work is noticing the alert screen once.
    if (gate && gate->state() == SetupGate::State::Ready) {
        // The alert the window was asked to open at start, once it is on screen.
        if (!m_alertShown && shownItem(root, QStringLiteral("screen-alert"))) {
            m_alertShown = true;
            print(QStringLiteral("alert-shown"));
            // Quitting through a zero-delay timer lets this slot return before the event loop
            // stops.
            if (m_quitWhenAlertShown)
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return;
    }
    if (!gate)
        return;
    // Printing only on a changed text reports an error that stays on screen once, not every tick.
    if (QQuickItem* error = shownItem(root, QStringLiteral("errorText")); error && error->property("text").toString() != m_error) {
        m_error = error->property("text").toString();
        print(QStringLiteral("setup-error: ") + m_error);
    }
    if (QQuickItem* intro = shownItem(root, QStringLiteral("screen-intro"))) {
        const int page = intro->property("step").toInt();
        if (page != m_introPage) {
            m_introPage = page;
            print(QStringLiteral("intro-page: ") + QString::number(page));
        }
    }
    // A control was already clicked in this stage: wait until report() clears m_pressed on the
    // next state, or until the QPointer nulls because the item was destroyed.
    if (m_pressed)
        return;
    // The explainer's consent box is ticked before its "Continue" can be pressed.
    if (QQuickItem* consent = shownItem(root, QStringLiteral("consentBox")); consent && !consent->property("checked").toBool()) {
        click(consent);
        // Clearing m_pressed right after the consent click lets the next tick press "Continue" in
        // the same stage.
        m_pressed = nullptr;
        return;
    }
    if (QQuickItem* action = shownItem(root, QStringLiteral("setupPrimaryAction")))
        click(action);
}

void SetupDriver::report()
{
    const QString state = m_gate ? stateName(m_gate->state()) : QStringLiteral("loading");
    if (state == m_reported)
        return;
    m_reported = state;
    // A new stage allows its main control to be pressed.
    m_pressed = nullptr;
    print(QStringLiteral("setup-state: ") + state);
    if (m_gate && m_gate->state() == SetupGate::State::Ready && m_quitWhenReady)
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void SetupDriver::print(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    // The flush makes each line reach a reading process at once when standard output is a pipe.
    std::fflush(stdout);
}

void SetupDriver::click(QQuickItem* item)
{
    m_pressed = item;
    // The item's centre in scene coordinates; sendEvent delivers press then release synchronously,
    // which the window handles as one click.
    const QPointF point = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QPointF global = m_window->mapToGlobal(point.toPoint());
    QMouseEvent press(QEvent::MouseButtonPress, point, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, point, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window, &release);
}

} // namespace quelmo
