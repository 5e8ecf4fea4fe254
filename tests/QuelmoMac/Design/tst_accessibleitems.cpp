// What our description of items keeps of Qt Quick's own: for every kind of control a screen
// shows, the same role, the same interfaces (value, text, action) and the same value and text,
// so that nothing Qt would tell a screen reader is lost by describing an item ourselves.
#include "AccessibleTree.h"
#include "DesignModule.h"

#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtTest>

#include <memory>

class TestAccessibleItems : public QObject {
    Q_OBJECT

private:
    QQmlEngine m_engine;
    std::unique_ptr<QQuickWindow> m_window;

    QQuickItem* item(const char* name) const
    {
        return m_window->findChild<QQuickItem*>(QString::fromLatin1(name));
    }

private slots:
    void initTestCase()
    {
        quelmo::test::switchOnAccessibility();
        quelmo::prepareDesignEngine(m_engine);
        QQmlComponent component(&m_engine);
        component.setData(R"(
            import QtQuick
            import QtQuick.Controls.Basic
            Window {
                width: 400; height: 400; visible: true
                Column {
                    Text { objectName: "text"; text: "Words"; Accessible.role: Accessible.StaticText; Accessible.name: text }
                    TextInput { objectName: "textInput"; width: 80; text: "typed"; Accessible.name: "Code" }
                    TextEdit { objectName: "textEdit"; width: 80; text: "many lines"; Accessible.name: "Note" }
                    TextField { objectName: "textField"; text: "field" }
                    SpinBox { objectName: "spinBox"; from: 0; to: 10; value: 4 }
                    Slider { objectName: "slider"; from: 0; to: 1; value: 0.25 }
                    ProgressBar { objectName: "progressBar"; value: 0.5 }
                    CheckBox { objectName: "checkBox"; text: "Alerts"; checked: true }
                    Button { objectName: "button"; text: "Send" }
                }
            })",
                          QUrl());
        QObject* made = component.create();
        QVERIFY2(made, qPrintable(component.errorString()));
        m_window.reset(qobject_cast<QQuickWindow*>(made));
        QVERIFY(m_window);
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void keepsWhatQtGives_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"text", "textInput", "textEdit", "textField", "spinBox", "slider", "progressBar", "checkBox", "button"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void keepsWhatQtGives()
    {
        QFETCH(QString, name);
        QQuickItem* control = item(name.toLatin1().constData());
        QVERIFY(control);
        QAccessibleInterface* ours = QAccessible::queryAccessibleInterface(control);
        QVERIFY(ours);
        QAccessibleQuickItem qt(control); // Qt Quick's own description of the same item
        QCOMPARE(ours->role(), qt.role());
        QCOMPARE(ours->text(QAccessible::Name), qt.text(QAccessible::Name));
        QCOMPARE(ours->text(QAccessible::Value), qt.text(QAccessible::Value));
        QCOMPARE(bool(ours->valueInterface()), bool(qt.valueInterface()));
        QCOMPARE(bool(ours->textInterface()), bool(qt.textInterface()));
        QCOMPARE(bool(ours->actionInterface()), bool(qt.actionInterface()));
        if (qt.valueInterface()) {
            QCOMPARE(ours->valueInterface()->currentValue(), qt.valueInterface()->currentValue());
            QCOMPARE(ours->valueInterface()->maximumValue(), qt.valueInterface()->maximumValue());
        }
        if (qt.textInterface())
            QCOMPARE(ours->textInterface()->text(0, 100), qt.textInterface()->text(0, 100));
        if (qt.actionInterface())
            QCOMPARE(ours->actionInterface()->actionNames(), qt.actionInterface()->actionNames());
        const QAccessible::State mine = ours->state(), theirs = qt.state();
        QCOMPARE(mine.checked, theirs.checked);
        QCOMPARE(mine.focusable, theirs.focusable);
        QCOMPARE(mine.disabled, theirs.disabled);
    }
};

QTEST_MAIN(TestAccessibleItems)
#include "tst_accessibleitems.moc"
