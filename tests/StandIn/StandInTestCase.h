#pragma once

// The base of the stand-in's Qt test cases: one stand-in per test case, started before its
// first test, with a client talking to it.

#include "StandInClient.h"

#include <QObject>
#include <QTest>

#include <memory>

namespace quelmo::test {

class StandInTestCase : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_env = std::make_unique<Env>();
        m_standIn = &m_env->process;
        m_client = &m_env->client;
        QVERIFY2(m_standIn->isReady(), qPrintable(m_standIn->error()));
    }

protected:
    StandInProcess* m_standIn = nullptr;
    StandInClient* m_client = nullptr;

private:
    struct Env {
        StandInProcess process;
        StandInClient client{process};
    };
    std::unique_ptr<Env> m_env;
};

} // namespace quelmo::test
