// The explainer and its demonstrations in QML tests, offscreen. Favicons come from a loopback
// address that refuses connections, so no test reaches the network and the placeholders show.
#include "AccessibleTree.h"

#include <DesignModule.h>
#include <Onboarding/OnboardingQml.h>

#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT
public:
    Setup()
    {
        QFile config(m_dir.filePath(QStringLiteral("quelmo.conf")));
        if (config.open(QIODevice::WriteOnly))
            config.write("faviconBaseURL=http://127.0.0.1:9\n");
        qputenv("QUELMO_CONFIG", config.fileName().toLocal8Bit());
    }

public slots:
    void qmlEngineAvailable(QQmlEngine* engine)
    {
        quelmo::prepareDesignEngine(*engine);
        quelmo::prepareOnboardingEngine(*engine);
        quelmo::test::registerAccessibleTree(*engine);
    }

private:
    QTemporaryDir m_dir;
};

QUICK_TEST_MAIN_WITH_SETUP(onboarding_views, Setup)

#include "tst_views.moc"
