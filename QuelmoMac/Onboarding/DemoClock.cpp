#include "DemoClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlEngine>

#include <algorithm>

namespace quelmo {
namespace {

// Real time: one precise timer armed for the earliest pending step.
class SystemDemoClock : public DemoClock
{
public:
    SystemDemoClock()
    {
        m_elapsed.start();
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] { runDue(now()); });
    }
    qint64 now() const override { return m_elapsed.elapsed(); }

protected:
    void stepsChanged() override
    {
        const qint64 due = nextDue();
        if (due < 0)
            m_timer.stop();
        else
            m_timer.start(int(std::max<qint64>(0, due - now())));
    }

private:
    QElapsedTimer m_elapsed;
    QTimer m_timer;
};

} // namespace

DemoClock* DemoClock::system()
{
    static SystemDemoClock* clock = [] {
        auto* c = new SystemDemoClock;
        QJSEngine::setObjectOwnership(c, QJSEngine::CppOwnership);
        return c;
    }();
    return clock;
}

quint64 DemoClock::schedule(qint64 delayMs, Step step)
{
    // Unique across clocks, so a handle can never name another clock's step.
    static quint64 nextId = 1;
    const quint64 id = nextId++;
    m_steps.emplace(now() + std::max<qint64>(0, delayMs), Pending{id, std::move(step)});
    stepsChanged();
    emit pendingStepsChanged();
    return id;
}

void DemoClock::cancel(quint64 id)
{
    const auto it = std::find_if(m_steps.begin(), m_steps.end(), [id](const auto& entry) { return entry.second.id == id; });
    if (it == m_steps.end())
        return;
    m_steps.erase(it);
    stepsChanged();
    emit pendingStepsChanged();
}

qint64 DemoClock::nextDue() const
{
    return m_steps.empty() ? -1 : m_steps.begin()->first;
}

void DemoClock::runDue(qint64 until, const std::function<void(qint64)>& beforeStep)
{
    while (!m_steps.empty() && m_steps.begin()->first <= until) {
        const auto first = m_steps.begin();
        const qint64 due = first->first;
        const Step step = std::move(first->second.step);
        m_steps.erase(first);
        if (beforeStep)
            beforeStep(due);
        step();
    }
    stepsChanged();
    emit pendingStepsChanged();
}

// Drives QML animations from the manual clock instead of the screen's refresh. The animation
// system reads the time since it started the driver.
class ManualDemoClock::Driver : public QAnimationDriver
{
public:
    explicit Driver(qint64 now) : m_now(now), m_startedAt(now) {}
    void moveTo(qint64 now)
    {
        m_now = now;
        if (isRunning())
            advance();
    }
    qint64 elapsed() const override { return m_now - m_startedAt; }

protected:
    void start() override
    {
        m_startedAt = m_now;
        QAnimationDriver::start();
    }

private:
    qint64 m_now;
    qint64 m_startedAt;
};

ManualDemoClock::ManualDemoClock(QObject* parent)
    : DemoClock(parent)
{
}

ManualDemoClock::~ManualDemoClock()
{
    setDrivesAnimations(false);
}

void ManualDemoClock::setDrivesAnimations(bool drives)
{
    if (drives == drivesAnimations())
        return;
    if (drives) {
        m_driver = std::make_unique<Driver>(m_now);
        m_driver->install();
    } else {
        m_driver->uninstall();
        m_driver.reset();
    }
    emit drivesAnimationsChanged();
}

void ManualDemoClock::advance(int ms)
{
    advanceTo(m_now + std::max(0, ms));
}

void ManualDemoClock::advanceTo(qint64 ms)
{
    if (ms <= m_now)
        return;
    if (!m_driver) {
        runDue(ms, [this](qint64 due) { m_now = std::max(m_now, due); });
        m_now = ms;
        emit nowChanged();
        return;
    }
    // Animations started since the last move start from now.
    takeOnNewAnimations();
    // Frames on a fixed grid, and one at every step, so each animation starts where its step is.
    while (m_now < ms) {
        const qint64 frame = std::min<qint64>(ms, (m_now / kFrameMs + 1) * kFrameMs);
        const qint64 due = nextDue();
        frameAt(due > m_now && due < frame ? due : frame);
    }
    emit nowChanged();
}

void ManualDemoClock::frameAt(qint64 time)
{
    // The animations move up to now, then the steps due now run and may start new ones, which
    // the animation system takes on through queued calls.
    m_now = time;
    m_driver->moveTo(time);
    runDue(time);
    takeOnNewAnimations();
}

void ManualDemoClock::takeOnNewAnimations()
{
    // An animation that starts queues a call that starts the animation timers, which queues one
    // more; both must run before the next frame.
    for (int round = 0; round < 3; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

DemoTimeline::DemoTimeline(QObject* parent)
    : QObject(parent)
{
}

DemoTimeline::~DemoTimeline()
{
    cancelAll();
}

DemoClock* DemoTimeline::effectiveClock() const
{
    return m_clock ? m_clock.data() : DemoClock::system();
}

void DemoTimeline::setClock(DemoClock* clock)
{
    if (clock == m_clock)
        return;
    cancelAll();
    m_clock = clock;
    emit clockChanged();
    if (m_complete && m_running)
        emit started();
}

void DemoTimeline::setRunning(bool running)
{
    if (running == m_running)
        return;
    m_running = running;
    emit runningChanged();
    if (!m_complete)
        return;
    if (running) {
        emit started();
    } else {
        cancelAll();
        emit stopped();
    }
}

void DemoTimeline::componentComplete()
{
    m_complete = true;
    if (m_running)
        emit started();
}

void DemoTimeline::after(qreal seconds, const QJSValue& step)
{
    if (!step.isCallable()) {
        qWarning("DemoTimeline.after: the step is not a function");
        return;
    }
    after(seconds, std::function<void()>([step]() mutable {
        const QJSValue result = step.call();
        if (result.isError())
            qWarning("DemoTimeline step failed: %s", qPrintable(result.toString()));
    }));
}

void DemoTimeline::after(qreal seconds, std::function<void()> step)
{
    if (!m_running || !m_complete)
        return;
    DemoClock* clock = effectiveClock();
    if (m_scheduledOn != clock) {
        cancelAll();
        m_scheduledOn = clock;
    }
    // The handle is known only once scheduled; the step removes it from the pending list by a
    // shared slot filled in right after.
    auto id = std::make_shared<quint64>(0);
    *id = clock->schedule(qRound64(seconds * 1000), [this, id, step = std::move(step)] {
        forget(*id);
        step();
    });
    m_ids.push_back(*id);
    emit pendingStepsChanged();
}

void DemoTimeline::forget(quint64 id)
{
    m_ids.erase(std::remove(m_ids.begin(), m_ids.end(), id), m_ids.end());
    emit pendingStepsChanged();
}

void DemoTimeline::cancelAll()
{
    if (m_ids.empty())
        return;
    const std::vector<quint64> ids = std::exchange(m_ids, {});
    if (m_scheduledOn)
        for (const quint64 id : ids)
            m_scheduledOn->cancel(id);
    emit pendingStepsChanged();
}

} // namespace quelmo
