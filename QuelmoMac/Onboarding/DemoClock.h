#pragma once

#include <QAnimationDriver>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQmlParserStatus>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

namespace quelmo {

// The time the explainer's demonstrations run on, and the one-shot steps they set on it. The
// system clock follows real time; a manual clock moves only when told to, so a test or a picture
// can stand a demonstration at any moment of its script.
class DemoClock : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Use the system clock or a ManualDemoClock")
    Q_PROPERTY(int pendingSteps READ pendingSteps NOTIFY pendingStepsChanged)
public:
    using Step = std::function<void()>;

    // The clock of real time, shared by every demonstration that is given no other.
    static DemoClock* system();

    // Milliseconds since this clock began.
    virtual qint64 now() const = 0;

    // Runs `step` once, `delayMs` after now. Steps due at the same time run in the order they were
    // set. Returns a handle for cancel().
    quint64 schedule(qint64 delayMs, Step step);
    // Forgets a step that has not run yet; a handle that ran or is unknown is ignored.
    void cancel(quint64 id);
    int pendingSteps() const { return int(m_steps.size()); }

signals:
    void pendingStepsChanged();

protected:
    explicit DemoClock(QObject* parent = nullptr) : QObject(parent) {}
    // Runs every step due at or before `until`, earliest first, including steps that those steps
    // set within the same span. `beforeStep` is told each step's due time before it runs.
    void runDue(qint64 until, const std::function<void(qint64)>& beforeStep = {});
    // The earliest due time, or -1 without pending steps.
    qint64 nextDue() const;
    // Called after every change of the pending steps.
    virtual void stepsChanged() {}

private:
    struct Pending {
        quint64 id;
        Step step;
    };
    // Keyed by due time; equal keys keep their insertion order.
    std::multimap<qint64, Pending> m_steps;
};

// A clock that stands still until advance() moves it. While it drives animations it also owns
// the application's animation timing, so the QML animations that steps start move with it,
// frame by frame, and a picture taken after advance() shows exactly that moment.
class ManualDemoClock : public DemoClock
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qint64 now READ now NOTIFY nowChanged)
    Q_PROPERTY(bool drivesAnimations READ drivesAnimations WRITE setDrivesAnimations NOTIFY drivesAnimationsChanged)
public:
    static constexpr int kFrameMs = 16;

    explicit ManualDemoClock(QObject* parent = nullptr);
    ~ManualDemoClock() override;

    qint64 now() const override { return m_now; }
    // Moves the clock on by `ms`, running each step at its due time (and, while driving
    // animations, the animations in frames of at most kFrameMs).
    Q_INVOKABLE void advance(int ms);
    // Moves on to the given time; an earlier time is ignored.
    Q_INVOKABLE void advanceTo(qint64 ms);

    bool drivesAnimations() const { return m_driver != nullptr; }
    void setDrivesAnimations(bool drives);

signals:
    void nowChanged();
    void drivesAnimationsChanged();

private:
    class Driver;
    void frameAt(qint64 time);
    static void takeOnNewAnimations();

    qint64 m_now = 0;
    std::unique_ptr<Driver> m_driver;
};

// The steps of one demonstration: each is set at a delay from now on the demonstration's clock,
// and all of them are dropped when the timeline stops or goes away, so a demonstration that is
// not on screen does no work. Coming back on screen emits started() again.
class DemoTimeline : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    // The clock to run on; none means the system clock.
    Q_PROPERTY(quelmo::DemoClock* clock READ clock WRITE setClock NOTIFY clockChanged)
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(int pendingSteps READ pendingSteps NOTIFY pendingStepsChanged)
public:
    explicit DemoTimeline(QObject* parent = nullptr);
    ~DemoTimeline() override;

    DemoClock* clock() const { return m_clock; }
    void setClock(DemoClock* clock);
    bool running() const { return m_running; }
    void setRunning(bool running);
    int pendingSteps() const { return int(m_ids.size()); }

    // Runs `step` (a function without arguments) `seconds` from now, unless the timeline stops first.
    Q_INVOKABLE void after(qreal seconds, const QJSValue& step);
    void after(qreal seconds, std::function<void()> step);
    // Drops every pending step.
    Q_INVOKABLE void cancelAll();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void clockChanged();
    void runningChanged();
    void pendingStepsChanged();
    // The timeline began to run (again): the demonstration starts its script.
    void started();
    // The timeline stopped; its pending steps are gone.
    void stopped();

private:
    DemoClock* effectiveClock() const;
    void forget(quint64 id);

    QPointer<DemoClock> m_clock;
    bool m_running = false;
    bool m_complete = false;
    std::vector<quint64> m_ids; // pending steps, all on m_scheduledOn
    QPointer<DemoClock> m_scheduledOn;
};

} // namespace quelmo
