#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>

class QQuickWindow;

namespace quelmo {

class OnScreenAttached;

// Whether an item can be seen at all: it and its parents are visible and its window is shown and
// not minimised. `Item.visible` alone stays true while the window is hidden to the tray, so
// endless animations and timers run on `OnScreen.shown` instead:
//
//     NumberAnimation on phase { loops: Animation.Infinite; running: root.OnScreen.shown }
class OnScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("OnScreen is used as an attached property")
    QML_ATTACHED(OnScreenAttached)
public:
    static OnScreenAttached* qmlAttachedProperties(QObject* object);
    static bool isShown(const QQuickItem* item);
};

class OnScreenAttached : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool shown READ isShown NOTIFY shownChanged)
public:
    explicit OnScreenAttached(QObject* attachee);
    bool isShown() const { return m_shown; }

signals:
    void shownChanged();

private:
    void followWindow(QQuickWindow* window);
    void refresh();

    QPointer<QQuickItem> m_item;
    QList<QMetaObject::Connection> m_windowConnections;
    bool m_shown = false;
};

// A clock for slow, endless motions (the mascot's float and blink, today's pulse) that moves them
// in steps, a few times a second, instead of on every frame: an idle window then redraws only at
// those steps. Every running clock ticks from one shared timer, so together they cost one redraw
// per step. `elapsed` is the time in milliseconds the clock has run; it does not move while the
// clock is stopped, and the shared timer stops when no clock runs.
class StepClock : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool running READ isRunning WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(qreal elapsed READ elapsed NOTIFY elapsedChanged)
public:
    static constexpr int stepMs = 66; // about 15 steps a second

    explicit StepClock(QObject* parent = nullptr);
    ~StepClock() override;

    bool isRunning() const { return m_running; }
    void setRunning(bool running);
    qreal elapsed() const { return m_elapsed; }
    // Running clocks in this thread (tests and the benchmark look).
    static int runningCount();

signals:
    void runningChanged();
    void elapsedChanged();

private:
    void tick();

    QElapsedTimer m_age;
    qreal m_elapsed = 0;
    qreal m_resumedAt = 0;
    bool m_running = false;
    friend class StepClockTimer;
};

} // namespace quelmo
