#pragma once

#include "PrivateBus.h"

#include <QObject>
#include <QTest>

// The base of test cases that play services of the session bus: a private bus becomes this
// process's session bus before the first test; without dbus-daemon the whole case is skipped.
class SessionBusTestCase : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QUELMO_REQUIRE_BUS(m_bus);
        m_bus.becomeSessionBus();
    }

protected:
    PrivateBus m_bus;
};
