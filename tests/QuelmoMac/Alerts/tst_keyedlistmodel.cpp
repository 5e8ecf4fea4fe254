// The list model under the reply threads: a new list moves, inserts, removes and updates rows by
// their key, so the rows that stay keep their delegates.
#include <Alerts/KeyedListModel.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>
#include <QtTest>

using namespace quelmo;

namespace {

// Each row is keyed by "partnerId", the key name every test sets; version is a field that can
// change while the key stays, to show an update in place.
QVariantMap entry(const QString& key, int version = 0)
{
    return {{QStringLiteral("partnerId"), key}, {QStringLiteral("version"), version}};
}

QVariantList entries(const QStringList& keys)
{
    QVariantList list;
    for (const QString& key : keys)
        list << entry(key);
    return list;
}

// Reads the keys back through KeyRole row by row, so comparisons see the order the model shows,
// not the list it was handed.
QStringList keys(const KeyedListModel& model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.data(model.index(row), KeyedListModel::KeyRole).toString();
    return out;
}

} // namespace

class KeyedListModelTest : public QObject {
    Q_OBJECT

private slots:
    // Each case pairs a starting list with the next one: a front insert, an append, a middle
    // removal, a reversal in which every row moves, no shared key, an empty list, and a mix of
    // moved, dropped and new keys.
    void followsEveryListWithoutAReset_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("insert at the front") << QStringList{"b", "c"} << QStringList{"a", "b", "c"};
        QTest::newRow("append") << QStringList{"a"} << QStringList{"a", "b"};
        QTest::newRow("remove the middle") << QStringList{"a", "b", "c"} << QStringList{"a", "c"};
        QTest::newRow("reverse") << QStringList{"a", "b", "c", "d"} << QStringList{"d", "c", "b", "a"};
        QTest::newRow("everything new") << QStringList{"a", "b"} << QStringList{"x", "y", "z"};
        QTest::newRow("emptied") << QStringList{"a", "b"} << QStringList{};
        QTest::newRow("moved, removed and new") << QStringList{"a", "b", "c", "d"} << QStringList{"c", "e", "a"};
    }

    void followsEveryListWithoutAReset()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        KeyedListModel model;
        model.setKeyName(QStringLiteral("partnerId"));
        // The tester checks every signal the model emits during both setItems calls against the
        // QAbstractItemModel rules and fails the test through QtTest on any breach.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setItems(entries(before));

        // Qt carries persistent indexes across inserts, removes and moves, but a reset or a
        // remove-and-reinsert would invalidate them or leave them on the wrong row.
        QList<QPersistentModelIndex> held;
        for (int row = 0; row < model.rowCount(); ++row)
            held << QPersistentModelIndex(model.index(row));
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.setItems(entries(after));

        QCOMPARE(keys(model), after);
        QCOMPARE(resets.count(), 0);
        // A row that stays is the same row, wherever it went.
        for (int i = 0; i < held.size(); ++i) {
            // held was filled in the order of before, so held[i] belongs to before[i]; in "moved,
            // removed and new", "a" must go from row 0 to row 2, "c" from row 2 to row 0, and "b"
            // and "d" become invalid.
            const QString key = before.at(i);
            QCOMPARE(held.at(i).isValid(), after.contains(key));
            if (held.at(i).isValid())
                QCOMPARE(held.at(i).row(), after.indexOf(key));
        }
    }

    void updatesChangedRowsInPlace()
    {
        KeyedListModel model;
        model.setKeyName(QStringLiteral("partnerId"));
        model.setItems({entry("a"), entry("b")});
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // Only "b" changes version, so exactly one dataChanged is expected, starting at row 1; the
        // unchanged "a" emits nothing.
        model.setItems({entry("a"), entry("b", 1)});
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), 1);
        QCOMPARE(model.data(model.index(1), KeyedListModel::EntryRole).toMap().value("version").toInt(), 1);
        // QML delegates reach the whole map under the role name "entry".
        QCOMPARE(model.roleNames().value(KeyedListModel::EntryRole), QByteArray("entry"));
    }

    void repeatedKeysAreShownAsGiven()
    {
        KeyedListModel model;
        model.setKeyName(QStringLiteral("partnerId"));
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setItems(entries({"a", "b"}));
        // A repeated key is not merged: both "a" rows are shown, and the tester still checks that
        // the signals stay consistent when keys match ambiguously; the next list then removes both
        // of them.
        model.setItems(entries({"a", "a", "b"}));
        QCOMPARE(keys(model), (QStringList{"a", "a", "b"}));
        model.setItems(entries({"b"}));
        QCOMPARE(keys(model), QStringList{"b"});
    }
};

QTEST_GUILESS_MAIN(KeyedListModelTest)
#include "tst_keyedlistmodel.moc"
