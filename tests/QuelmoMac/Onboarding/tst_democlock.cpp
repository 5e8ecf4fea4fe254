// The clock and timeline the demonstrations run on: steps at their times and in order, steps that
// set further steps, and nothing left behind once a timeline stops or goes away.
#include <Onboarding/DemoClock.h>
#include <Onboarding/Motion.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;

class DemoClockTest : public QObject
{
    Q_OBJECT

private slots:
    void stepsRunAtTheirTimeInOrder()
    {
        ManualDemoClock clock;
        QList<QPair<QString, qint64>> ran;
        auto record = [&](const char* name) { return [&, name] { ran.append({QString::fromLatin1(name), clock.now()}); }; };
        clock.schedule(300, record("c"));
        clock.schedule(100, record("a"));
        clock.schedule(300, record("d")); // same time: after the one set first
        clock.schedule(100, [&] {
            ran.append({QStringLiteral("b"), clock.now()});
            // A step that sets a later step: measured from its own time, and run in the same span.
            clock.schedule(50, record("b+50"));
            clock.schedule(0, record("b+0"));
        });
        QCOMPARE(clock.pendingSteps(), 4);

        clock.advance(99);
        QVERIFY(ran.isEmpty());
        clock.advance(301);
        const QList<QPair<QString, qint64>> expected{{"a", 100}, {"b", 100}, {"b+0", 100}, {"b+50", 150}, {"c", 300}, {"d", 300}};
        QCOMPARE(ran, expected);
        QCOMPARE(clock.now(), qint64(400));
        QCOMPARE(clock.pendingSteps(), 0);
    }

    void cancelledStepsNeverRun()
    {
        ManualDemoClock clock;
        int runs = 0;
        const quint64 id = clock.schedule(10, [&] { ++runs; });
        clock.schedule(20, [&] { runs += 10; });
        clock.cancel(id);
        clock.cancel(id);    // twice: ignored
        clock.cancel(99999); // unknown: ignored
        clock.advance(100);
        QCOMPARE(runs, 10);
    }

    // A looping script the way the demonstrations write them: a run sets its steps, the last one
    // starts the next run.
    void timelineLoopsAndDropsItsStepsWhenStopped()
    {
        ManualDemoClock clock;
        DemoTimeline timeline;
        timeline.setClock(&clock);
        QList<qint64> starts;
        std::function<void()> run = [&] {
            starts.append(clock.now());
            timeline.after(1.0, [] {});
            timeline.after(2.5, [&] { timeline.after(0.1, run); });
        };
        connect(&timeline, &DemoTimeline::started, &timeline, run);
        timeline.componentComplete();
        QVERIFY(starts.isEmpty()); // not running yet

        timeline.setRunning(true);
        clock.advance(5300);
        QCOMPARE(starts, (QList<qint64>{0, 2600, 5200}));
        QCOMPARE(timeline.pendingSteps(), 2);
        QCOMPARE(clock.pendingSteps(), 2);

        QSignalSpy stopped(&timeline, &DemoTimeline::stopped);
        timeline.setRunning(false);
        QCOMPARE(stopped.count(), 1);
        QCOMPARE(timeline.pendingSteps(), 0);
        QCOMPARE(clock.pendingSteps(), 0);
        timeline.after(0.1, [&] { QFAIL("a stopped timeline sets no steps"); });
        clock.advance(10000);
        QCOMPARE(starts.size(), 3);

        // Running again starts a fresh run from the moment it comes back.
        timeline.setRunning(true);
        QCOMPARE(starts.constLast(), qint64(15300));
    }

    void timelineGoneLeavesNothingOnItsClock()
    {
        ManualDemoClock clock;
        {
            DemoTimeline timeline;
            timeline.setClock(&clock);
            timeline.componentComplete();
            timeline.setRunning(true);
            timeline.after(1, [] { QFAIL("the step of a destroyed timeline ran"); });
            QCOMPARE(clock.pendingSteps(), 1);
        }
        QCOMPARE(clock.pendingSteps(), 0);
        clock.advance(2000);
    }

    // Without a clock of its own a timeline runs on real time.
    void systemClockRunsSteps()
    {
        DemoTimeline timeline;
        timeline.componentComplete();
        timeline.setRunning(true);
        QElapsedTimer elapsed;
        elapsed.start();
        bool ran = false;
        timeline.after(0.05, [&] { ran = true; });
        QTRY_VERIFY(ran);
        QVERIFY(elapsed.elapsed() >= 45);
        QCOMPARE(DemoClock::system()->pendingSteps(), 0);
    }

    // While the manual clock drives animations, a QML animation moves only as the clock does.
    void manualClockDrivesQmlAnimations()
    {
        ManualDemoClock clock;
        clock.setDrivesAnimations(true);
        QQuickView view;
        QQmlComponent component(view.engine());
        component.setData("import QtQuick\n"
                          "Rectangle { width: 10; height: 10\n"
                          "  NumberAnimation on x { from: 0; to: 100; duration: 1000 } }",
                          QUrl());
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto* item = qobject_cast<QQuickItem*>(object.get());
        item->setParentItem(view.contentItem());
        view.resize(200, 50);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::qWait(100); // real time passes; the animation does not
        QCOMPARE(item->x(), 0.0);
        clock.advance(250);
        QCOMPARE(item->x(), 25.0);
        clock.advance(750);
        QCOMPARE(item->x(), 100.0);
    }

    void springCurves_data()
    {
        QTest::addColumn<qreal>("response");
        QTest::addColumn<qreal>("damping");
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        QTest::addColumn<qreal>("peak");
        // The button press spring the theme draws as 250 ms with a 4.6 % swing.
        QTest::newRow("press") << 0.2 << 0.7 << 230 << 270 << 0.046;
        QTest::newRow("bouncy dot") << 0.3 << 0.5 << 400 << 600 << 0.163;
        QTest::newRow("page") << 0.5 << 0.85 << 450 << 750 << 0.0063;
        QTest::newRow("critical") << 0.4 << 1.0 << 300 << 700 << 0.0;
    }

    void springCurves()
    {
        QFETCH(qreal, response);
        QFETCH(qreal, damping);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        QFETCH(qreal, peak);
        const SpringCurve spring = springCurve(response, damping);
        QVERIFY2(spring.durationMs >= minMs && spring.durationMs <= maxMs, qPrintable(QString::number(spring.durationMs)));
        QVERIFY(std::abs(spring.peak - peak) < 0.002);
        // OutBack with that parameter swings as far as the spring.
        QEasingCurve curve(QEasingCurve::OutBack);
        curve.setOvershoot(spring.overshoot);
        qreal highest = 0;
        for (int i = 0; i <= 1000; ++i)
            highest = std::max(highest, curve.valueForProgress(i / 1000.0));
        QVERIFY2(std::abs(highest - 1 - peak) < 0.002, qPrintable(QString::number(highest)));
    }
};

QTEST_MAIN(DemoClockTest)
#include "tst_democlock.moc"
