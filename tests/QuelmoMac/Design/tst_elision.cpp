// Where a long name gives way: the registrable end of a host name after the public suffix list,
// and the middle elision that keeps it.
#include "Elision.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QtTest>

using namespace quelmo;

class ElisionTest : public QObject {
    Q_OBJECT

    static QFont font() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

private slots:
    void registrableEnd_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("end");
        QTest::newRow("country zone") << "www.example.co.uk" << "example.co.uk";
        QTest::newRow("deep") << "a.b.example.com" << "example.com";
        QTest::newRow("already registrable") << "example.com" << "example.com";
        QTest::newRow("capitals kept") << "News.Example.CO.UK" << "Example.CO.UK";
        QTest::newRow("private suffix") << "me.foo.blogspot.com" << "foo.blogspot.com";
        QTest::newRow("bare suffix") << "co.uk" << "";
        QTest::newRow("one label") << "localhost" << "";
        QTest::newRow("service name") << "Legacy Chat" << "";
        QTest::newRow("empty label") << "a..example.com" << "";
        QTest::newRow("trailing dot") << "example.com." << "";
    }

    void registrableEnd()
    {
        QFETCH(QString, text);
        QFETCH(QString, end);
        QCOMPARE(quelmo::registrableEnd(text), end);
    }

    // A host name too long for its room keeps its registrable end whole and as much of its start
    // as fits; when even that end has no room, or for any other text, both ends give way alike.
    void elideMiddle_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("room"); // in widths of "x"
        QTest::addColumn<QString>("kept");  // the shown text ends with it
        QTest::newRow("fits") << "averyverylongname.example.co.uk" << 40 << "averyverylongname.example.co.uk";
        QTest::newRow("keeps the site") << "averyverylongsubdomainname.example.co.uk" << 24 << "\u2026example.co.uk";
        QTest::newRow("only the site fits") << "averyverylongsubdomainname.example.co.uk" << 16 << "\u2026example.co.uk";
        QTest::newRow("not even the site") << "averyverylongsubdomainname.example.co.uk" << 10 << "uk";
        QTest::newRow("device name") << "Work laptop in the upstairs office" << 20 << "ice";
    }

    void elideMiddle()
    {
        QFETCH(QString, text);
        QFETCH(int, room);
        QFETCH(QString, kept);
        const QFontMetricsF metrics(font());
        const qreal width = metrics.horizontalAdvance(QString(room, QLatin1Char('x')));
        const QString shown = quelmo::elideMiddle(text, metrics, width);
        QVERIFY2(metrics.horizontalAdvance(shown) <= width, qPrintable(shown));
        QVERIFY2(shown.endsWith(kept), qPrintable(shown));
        if (shown == text)
            return;
        // One ellipsis in the middle, with the text's own start before it.
        const qsizetype at = shown.indexOf(QChar(0x2026));
        QVERIFY2(at > 0 || kept.startsWith(QChar(0x2026)), qPrintable(shown));
        QVERIFY(text.startsWith(shown.first(at)));
        QVERIFY(text.endsWith(shown.mid(at + 1)));
        // A kept site end takes the longest start that fits.
        if (kept.startsWith(QChar(0x2026)) && at < text.size() - kept.size()) {
            const QString longer = text.first(at + 1) + shown.mid(at);
            QVERIFY2(metrics.horizontalAdvance(longer) > width, qPrintable(longer));
        }
    }
};

QTEST_MAIN(ElisionTest)
#include "tst_elision.moc"
