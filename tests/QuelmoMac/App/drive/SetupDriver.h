#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "AppTypes.h"

class QQuickItem;
class QQuickWindow;

namespace quelmo {

// Drives quelmo-test-drive, the application with this hook, built for the tests and never
// installed: prints "setup-state: <state>" on standard output each time the window's setup stage
// changes (and "intro-page: <n>" for each page of the explainer), and presses each stage's main
// control once, through the views, the way a person would: continue (ticking the consent box
// first), guest sign-in, install, enable protection. Once ready it prints "alert-shown" when an
// alert screen shows. With QUELMO_TEST_DRIVE=until-ready the application quits once the sidebar
// is shown, with until-alert once an alert screen is.
class SetupDriver : public QObject {
    Q_OBJECT
public:
    explicit SetupDriver(QQuickWindow* window, QObject* parent = nullptr);

private:
    void look();
    void report();
    static void print(const QString& line);
    void click(QQuickItem* item);

    QPointer<QQuickWindow> m_window;
    QTimer m_timer;
    QPointer<SetupGate> m_gate;
    QString m_reported;
    QString m_error;
    bool m_quitWhenReady = false;
    bool m_quitWhenAlertShown = false;
    bool m_alertShown = false;
    QPointer<QQuickItem> m_pressed;
    int m_introPage = -1;
};

} // namespace quelmo
