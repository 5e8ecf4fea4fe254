/*
 * Tracks whether an item can be seen, for the attached `OnScreen.shown`, and drives every
 * StepClock of a thread from one shared timer. The attached object listens to the item's own
 * visibility and to its current window's visibility, reconnecting when the item moves to another
 * window, and emits shownChanged only when the result flips. A running StepClock registers with
 * its thread's timer, which starts with the first clock and stops when the last one leaves; each
 * timeout recomputes every clock's elapsed time.
 */
#include "OnScreen.h"

#include <QQuickWindow>
#include <QTimer>

namespace quelmo {

OnScreenAttached* OnScreen::qmlAttachedProperties(QObject* object)
{
    return new OnScreenAttached(object);
}

bool OnScreen::isShown(const QQuickItem* item)
{
    const QQuickWindow* window = item ? item->window() : nullptr;
    return window && item->isVisible() && window->isVisible() && window->visibility() != QWindow::Minimized
        && window->visibility() != QWindow::Hidden;
}

OnScreenAttached::OnScreenAttached(QObject* attachee)
    : QObject(attachee)
    , m_item(qobject_cast<QQuickItem*>(attachee))
{
    if (!m_item)
        return;
    // An item's visibleChanged also reports a parent being hidden or shown.
    connect(m_item, &QQuickItem::visibleChanged, this, &OnScreenAttached::refresh);
    connect(m_item, &QQuickItem::windowChanged, this, &OnScreenAttached::followWindow);
    followWindow(m_item->window());
}

void OnScreenAttached::followWindow(QQuickWindow* window)
{
    // Drops the old window's connections first, so a window the item has left no longer refreshes
    // it.
    for (const auto& connection : std::as_const(m_windowConnections))
        disconnect(connection);
    m_windowConnections.clear();
    if (window) {
        m_windowConnections << connect(window, &QWindow::visibleChanged, this, &OnScreenAttached::refresh)
                            << connect(window, &QWindow::visibilityChanged, this, &OnScreenAttached::refresh);
    }
    // A move to a hidden window, or to no window at all, can change the result right away.
    refresh();
}

void OnScreenAttached::refresh()
{
    const bool shown = OnScreen::isShown(m_item);
    if (shown == m_shown)
        return;
    m_shown = shown;
    emit shownChanged();
}

// The one timer behind every running StepClock of a thread.
class StepClockTimer : public QObject {
public:
    static StepClockTimer& instance()
    {
        static thread_local StepClockTimer timer;
        return timer;
    }
    void add(StepClock* clock)
    {
        m_clocks.append(clock);
        if (!m_timer.isActive())
            m_timer.start();
    }
    void remove(StepClock* clock)
    {
        m_clocks.removeAll(clock);
        if (m_clocks.isEmpty())
            m_timer.stop();
    }
    int count() const { return m_clocks.size(); }

private:
    StepClockTimer()
    {
        m_timer.setInterval(StepClock::stepMs);
        m_timer.setTimerType(Qt::CoarseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // Loops over a copy, since a handler of elapsedChanged may stop a clock and remove it
            // from the list.
            const auto clocks = m_clocks;
            for (StepClock* clock : clocks)
                clock->tick();
        });
    }
    QTimer m_timer;
    QList<StepClock*> m_clocks;
};

StepClock::StepClock(QObject* parent)
    : QObject(parent)
{
}

StepClock::~StepClock()
{
    // Only a running clock is in the shared timer's list.
    if (m_running)
        StepClockTimer::instance().remove(this);
}

void StepClock::setRunning(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    if (running) {
        // Take up where it stopped: hidden time does not count.
        m_resumedAt = m_elapsed;
        m_age.start();
        StepClockTimer::instance().add(this);
    } else {
        StepClockTimer::instance().remove(this);
    }
    emit runningChanged();
}

void StepClock::tick()
{
    m_elapsed = m_resumedAt + qreal(m_age.elapsed());
    emit elapsedChanged();
}

int StepClock::runningCount()
{
    return StepClockTimer::instance().count();
}

} // namespace quelmo
