// The blocklist screen and its sheets over a view model loaded from the running stand-in:
// pictures of each in the light and the dark appearance (in the build folder, for a person to
// look at), and the add sheet's road from a refused text to a stored domain.
#include "BlocklistTestSupport.h"

#include <Blocklist/BlocklistQml.h>
#include <DesignModule.h>
#include <ImageCache.h>
#include <Models/Json.h>
#include <PixelChecks.h>
#include <SceneRows.h>
#include <Theme.h>

#include <QCoroTask>
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

namespace {

// A visible item of that name, looked up through the item tree (popups included).
QQuickItem* item(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = item(child, name))
            return found;
    return nullptr;
}

QPoint centre(QQuickItem* item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

} // namespace

class BlocklistViewsTest : public BlocklistTestCase {
    Q_OBJECT

    std::unique_ptr<QQuickView> m_view;
    QString m_phone;

    QQuickItem* root() { return m_view->contentItem(); }
    QQuickItem* find(const char* name) { return item(root(), QString::fromLatin1(name)); }
    void click(QQuickItem* target) { QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, centre(target)); }
    void type(const char* text)
    {
        for (const char* c = text; *c; ++c)
            QTest::keyClick(m_view.get(), *c);
    }

    // A user with a little of everything: rules on here, off, scheduled and meant for another
    // device; services blocked here, scheduled, off and one the catalogue no longer knows.
    void seed()
    {
        const std::string me = str(account().deviceId());
        m_phone = account().addDevice({{"tunnel_connected", true}, {"platform", "ios"}, {"device_name", "iPhone"}});
        const std::string phone = str(m_phone);
        const Json weekdays = {{"type", "scheduled"}, {"days", {1, 2, 3, 4, 5}}, {"startTime", "09:00"},
                               {"endTime", "17:00"}, {"timezone", "Europe/Berlin"}};
        storeRule("news.example", {{"device_ids", {me}}});
        storeRule("casino.example", {{"is_active", false}});
        storeRule("a.org", {{"schedule", weekdays}});
        storeRule("Work.example", {{"device_ids", {phone}}});
        storeService("reddit", "Reddit", {{"device_ids", {me, phone}}, {"schedule", weekdays}});
        storeService("youtube", "YouTube", {{"device_ids", {me}}});
        storeService("tiktok", "TikTok", {{"is_active", false}});
        storeService("legacy", "Legacy Chat");
        loadAll();
        QTest::qWait(50);
    }

    // At the screen's own size, or as wide as `width` asks.
    void show(int width = 0)
    {
        m_view = std::make_unique<QQuickView>();
        if (width > 0) {
            m_view->setResizeMode(QQuickView::SizeRootObjectToView);
            m_view->resize(width, 560);
        }
        prepareDesignEngine(*m_view->engine());
        prepareBlocklistEngine(*m_view->engine());
        m_view->rootContext()->setContextProperty(QStringLiteral("blocklistViewModel"), m_model.get());
        m_view->setColor(Theme::instance()->background());
        m_view->setSource(QUrl::fromLocalFile(QStringLiteral(QUELMO_BLOCKLIST_VIEWS "/BlocklistScreen.qml")));
        QVERIFY2(m_view->status() == QQuickView::Ready,
                 qPrintable(m_view->errors().isEmpty() ? QString() : m_view->errors().first().toString()));
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    }

    QImage picture(const QString& name, bool dark)
    {
        QTest::qWait(400); // animations, and icons from the stand-in's favicon service
        const QImage image = m_view->grabWindow();
        QDir().mkpath(QStringLiteral(QUELMO_BLOCKLIST_PICTURES));
        image.save(QStringLiteral("%1/%2-%3.png").arg(QStringLiteral(QUELMO_BLOCKLIST_PICTURES), name, dark ? "dark" : "light"));
        return image;
    }

private slots:
    void pictures_data()
    {
        addSceneRows("scene", {"screen", "lockdown", "empty", "add-domain", "add-domain-keys", "services", "schedule", "schedule-keys",
                               "zone-menu-keys", "devices", "devices-keys", "load-failed", "devices-failed"});
    }

    void pictures()
    {
        QFETCH(QString, scene);
        QFETCH(bool, dark);
        Theme& theme = *Theme::instance();
        theme.setDark(dark);
        // A read that keeps failing, the visit's own retry included.
        if (scene == QLatin1String("load-failed"))
            m_control->fail(QStringLiteral("/rest/v1/blocked_services"), "GET", 503, 10);
        if (scene == QLatin1String("devices-failed"))
            m_control->fail(QStringLiteral("/rest/v1/devices"), "GET", 503, 10);
        if (scene != QLatin1String("empty"))
            seed();
        else
            loadAll();
        if (scene == QLatin1String("lockdown"))
            QCoro::waitFor(model().toggleLockdown());
        show();
        QQuickItem* screen = find("screen");
        QVERIFY(screen);

        if (scene == QLatin1String("add-domain")) {
            screen->setProperty("showingAddSheet", true);
            QTRY_VERIFY(find("domainField"));
            click(find("domainField"));
            type("news.example/path");
            click(find("blockButton"));
            QTRY_VERIFY(find("sheetError"));
        } else if (scene == QLatin1String("add-domain-keys")) {
            // Opened from the keyboard: the field has it, with the ring around its box.
            m_view->requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
            root()->forceActiveFocus();
            for (int i = 0; i < 60 && m_view->activeFocusItem() != find("addDOMAIN"); ++i)
                QTest::keyClick(m_view.get(), Qt::Key_Tab);
            QTest::keyClick(m_view.get(), Qt::Key_Space);
            QTRY_VERIFY(find("domainField") && find("domainField")->hasActiveFocus());
            type("example.org");
        } else if (scene == QLatin1String("services")) {
            screen->setProperty("showingServiceSheet", true);
            QTRY_VERIFY(find("catalogue"));
        } else if (scene == QLatin1String("schedule")) {
            click(item(find("domainRow-a.org"), QStringLiteral("scheduleBadge")));
            QTRY_VERIFY(find("scheduleBox"));
        } else if (scene == QLatin1String("devices")) {
            click(item(find("domainRow-news.example"), QStringLiteral("deviceBadge")));
            QTRY_VERIFY(find("devicePicker") || item(root(), QStringLiteral("deviceSwitch")));
        } else if (scene.endsWith(QLatin1String("-keys")) && scene != QLatin1String("add-domain-keys")) {
            // Opened from the keyboard: the control that has it shows its ring (a time field; the
            // zone menu walked down to a zone near its end; the picker's first switch).
            m_view->requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(m_view.get()));
            const bool devices = scene == QLatin1String("devices-keys");
            item(find(devices ? "domainRow-news.example" : "domainRow-a.org"), devices ? QStringLiteral("deviceBadge") : QStringLiteral("scheduleBadge"))
                ->forceActiveFocus(Qt::TabFocusReason);
            QTest::keyClick(m_view.get(), Qt::Key_Space);
            if (devices) {
                QTRY_VERIFY(item(root(), QStringLiteral("deviceSwitch")) && item(root(), QStringLiteral("deviceSwitch"))->hasActiveFocus());
            } else {
                QTRY_VERIFY(find("scheduleBox") && find("scheduleBox")->isVisible());
                QQuickItem* target = find(scene == QLatin1String("schedule-keys") ? "fromField" : "zoneMenuButton");
                for (int i = 0; i < 40 && m_view->activeFocusItem() != target; ++i)
                    QTest::keyClick(m_view.get(), Qt::Key_Tab);
                QCOMPARE(m_view->activeFocusItem(), target);
                if (scene == QLatin1String("zone-menu-keys")) {
                    QTest::keyClick(m_view.get(), Qt::Key_Space);
                    QTRY_VERIFY(m_view->activeFocusItem() != target);
                    for (int i = 0; i < 20; ++i)
                        QTest::keyClick(m_view.get(), Qt::Key_Down);
                }
            }
        }
        if (scene.endsWith(QLatin1String("-failed"))) {
            // The line sits under the lists.
            QQuickItem* scroller = find("scrollArea");
            QTRY_VERIFY(find("loadFailureLine"));
            scroller->setProperty("contentY", qMax(0.0, scroller->property("contentHeight").toReal() - scroller->height()));
        }
        const QImage image = picture(scene, dark);
        QCOMPARE(image.size(), QSize(600, 560) * m_view->devicePixelRatio());

        if (scene.startsWith(QLatin1String("add-domain"))) {
            // The field's ring: around its box for the keyboard, none for a click.
            QQuickItem* field = find("domainField");
            QQuickItem* ring = field ? item(field->parentItem()->parentItem(), QStringLiteral("focusRing")) : nullptr;
            QVERIFY(field);
            QCOMPARE(!!ring, scene == QLatin1String("add-domain-keys"));
            if (ring) {
                QVERIFY(field->hasActiveFocus());
                QCOMPARE(ring->property("target").value<QQuickItem*>(), field);
                for (const QPointF at : {QPointF(ring->width() / 2, 1), QPointF(ring->width() / 2, ring->height() - 1),
                                         QPointF(1, ring->height() / 2), QPointF(ring->width() - 1, ring->height() / 2)})
                    QVERIFY(near(pixelAt(image, ring, at), theme.accent(), 12));
            }
        } else if (scene == QLatin1String("screen")) {
            QVERIFY(near(image.pixelColor(image.width() - 4, image.height() - 4), theme.background(), 4));
            // Sorted by name, whatever the case; the inactive rule's switch is off.
            QQuickItem* casino = find("domainRow-casino.example");
            QQuickItem* news = find("domainRow-news.example");
            QQuickItem* work = find("domainRow-Work.example");
            QVERIFY(casino && news && work);
            QVERIFY(casino->y() < news->y() && news->y() < work->y());
            QCOMPARE(item(work, QStringLiteral("entrySwitch"))->property("isOn").toBool(), false);
            QCOMPARE(item(news, QStringLiteral("entrySwitch"))->property("isOn").toBool(), true);
            // Three services on of four; every rule counts.
            QCOMPARE(item(find("serviceHeader"), QStringLiteral("sectionCount"))->childItems().first()->property("text").toString(),
                     QStringLiteral("3"));
            QCOMPARE(item(find("domainHeader"), QStringLiteral("sectionCount"))->childItems().first()->property("text").toString(),
                     QStringLiteral("4"));
            QVERIFY(find("cacheNote"));
            QVERIFY(!find("lockdownNote"));
        } else if (scene == QLatin1String("schedule")) {
            // Each edge of the box shows its border: one thinner than a pixel loses two of them.
            QQuickItem* box = find("scheduleBox");
            const qreal w = box->width(), h = box->height();
            const struct { const char* edge; QPointF at, inside; } edges[] = {
                {"left", {0, h / 2}, {3, h / 2}}, {"right", {w - 1, h / 2}, {w - 4, h / 2}},
                {"top", {w / 2, 0}, {w / 2, 3}}, {"bottom", {w / 2, h - 1}, {w / 2, h - 4}},
            };
            for (const auto& edge : edges)
                QVERIFY2(!near(pixelAt(image, box, edge.at), pixelAt(image, box, edge.inside), 4), edge.edge);
        } else if (scene == QLatin1String("lockdown")) {
            QVERIFY(find("lockdownDot"));
            QVERIFY(find("lockdownNote"));
            QCOMPARE(find("domainSection")->opacity(), 0.4);
            QVERIFY(!find("domainSection")->isEnabled());
            QVERIFY(find("lockdownSwitch")->isEnabled());
        } else if (scene == QLatin1String("empty")) {
            QVERIFY(find("domainsEmpty"));
            QVERIFY(!find("cacheNote"));
        } else if (scene.endsWith(QLatin1String("-failed"))) {
            // Said under the lists; "Try again" reads again and the line goes once it worked.
            QVERIFY(find("loadFailureLine"));
            const bool devices = scene == QLatin1String("devices-failed");
            QCOMPARE(item(find("domainRow-news.example"), QStringLiteral("entrySwitch"))->isEnabled(), !devices);
            m_control->forgetFaults();
            click(find("retryLoadButton"));
            QTRY_VERIFY(!find("loadFailureLine"));
            QVERIFY(item(find("domainRow-news.example"), QStringLiteral("entrySwitch"))->isEnabled());
        }
    }

    // The add sheet: nothing to send while the text is blank, a refusal keeps it open with the
    // text and the message, Return sends nothing, a stored domain closes it.
    void addSheet()
    {
        loadAll();
        show();
        click(find("addDOMAIN"));
        QTRY_VERIFY(find("domainField"));
        QQuickItem* button = find("blockButton");
        QVERIFY(!button->isEnabled());
        QCOMPARE(button->opacity(), Theme::disabledOpacity()); // it looks unavailable too
        QVERIFY(!find("clearButton"));
        click(find("domainField"));
        type("   ");
        QVERIFY(!button->isEnabled());
        QVERIFY(find("clearButton"));
        click(find("clearButton"));
        QVERIFY(!find("clearButton"));

        click(find("domainField"));
        type("  Ex ample.COM ");
        QVERIFY(button->isEnabled());
        QCOMPARE(button->opacity(), 1.0);
        QTest::keyClick(m_view.get(), Qt::Key_Return);
        QTest::qWait(50);
        QVERIFY(model().rules().isEmpty());
        click(button);
        QTRY_VERIFY(find("sheetError"));
        QCOMPARE(model().addRuleError(), QStringLiteral("\u201Cex ample.com\u201D is not a domain name. Enter one such as example.com."));
        QVERIFY(find("domainField"));
        QCOMPARE(find("domainField")->property("text").toString(), QStringLiteral("  Ex ample.COM "));

        click(find("clearButton"));
        click(find("domainField"));
        type(" Example.COM");
        click(button);
        QTRY_VERIFY(!find("domainField"));
        QCOMPARE(domainsOf(model().rules()), QStringList{QStringLiteral("example.com")});
        QVERIFY(find("domainRow-example.com"));
        QCOMPARE(model().addRuleError(), QString());

        // A long message wraps inside the sheet, also where it has no spaces.
        click(find("addDOMAIN"));
        QTRY_VERIFY(find("domainField"));
        click(find("domainField"));
        type(QByteArray(300, 'w').constData());
        click(button);
        QTRY_VERIFY(find("sheetError"));
        QQuickItem* error = find("sheetError");
        QVERIFY(error->property("text").toString().size() > 300);
        QQuickItem* sheet = error->parentItem()->parentItem();
        // The text is laid out again once it shows: wait for the wrapped layout.
        QTRY_VERIFY(error->mapToItem(sheet, QPointF(error->width(), 0)).x() <= sheet->width());
        QTRY_VERIFY(error->property("lineCount").toInt() > 1);
        QTRY_VERIFY(error->mapToScene(QPointF(error->width(), 0)).x() <= m_view->width());
        picture(QStringLiteral("add-domain-long-error"), false);
        click(find("cancelButton"));
        QTRY_VERIFY(!find("domainField"));

        // Opened again: empty, and Cancel closes it.
        click(find("addDOMAIN"));
        QTRY_VERIFY(find("domainField"));
        QCOMPARE(find("domainField")->property("text").toString(), QString());
        click(find("cancelButton"));
        QTRY_VERIFY(!find("domainField"));
    }

    // A refused domain's message shows in the sheet only, never in the screen's error line under
    // it, and goes once it is stale: when the text changes, when the sheet closes in any way, and
    // when it opens again after an add of an earlier presentation was refused.
    void addSheetMessageStaysInTheSheet_data()
    {
        QTest::addColumn<QString>("ending");
        for (const char* ending : {"edit", "Cancel", "Escape", "presenter"})
            QTest::newRow(ending) << ending;
    }

    void addSheetMessageStaysInTheSheet()
    {
        QFETCH(QString, ending);
        loadAll();
        show();
        click(find("addDOMAIN"));
        QTRY_VERIFY(find("domainField"));
        click(find("domainField"));
        type("com");
        click(find("blockButton"));
        QTRY_VERIFY(find("sheetError"));
        QVERIFY(find("sheetError")->property("text").toString().contains(QLatin1String("com")));
        QVERIFY(!find("errorLine"));

        if (ending == QLatin1String("edit")) {
            click(find("domainField"));
            type("x");
            QVERIFY(!find("sheetError"));
            QVERIFY(find("domainField"));
            QTest::keyClick(m_view.get(), Qt::Key_Escape);
        } else if (ending == QLatin1String("Cancel")) {
            click(find("cancelButton"));
        } else if (ending == QLatin1String("Escape")) {
            QTest::keyClick(m_view.get(), Qt::Key_Escape);
        } else {
            find("screen")->setProperty("showingAddSheet", false);
        }
        QTRY_VERIFY(!find("domainField"));
        QCOMPARE(model().addRuleError(), QString());
        QVERIFY(!find("errorLine"));

        // Refused while no sheet is open, as an add started before a Cancel may end.
        model().startAddRule(QStringLiteral("com"));
        QTRY_VERIFY(!model().addRuleError().isEmpty());
        QVERIFY(!find("errorLine"));
        click(find("addDOMAIN"));
        QTRY_VERIFY(find("domainField"));
        QVERIFY(!find("sheetError"));
    }

    // The longest badges there are, in an 800-wide window: the name gives way in the middle,
    // keeping the end that names the site and showing the whole of it under the pointer, and
    // the switch and the trash stay inside the right margin.
    void longRowKeepsItsControlsInside()
    {
        const std::string phone = str(account().addDevice({{"platform", "ios"}, {"device_name", "iPhone"}}));
        const std::string tablet = str(account().addDevice({{"platform", "ios"}, {"device_name", "iPad"}}));
        const Json late = {{"type", "scheduled"}, {"days", {0, 1, 2, 3, 5, 6}}, {"startTime", "22:30"},
                           {"endTime", "23:45"}, {"timezone", "Europe/London"}};
        const Json nights = {{"type", "scheduled"}, {"days", {1, 2, 3, 4, 5}}, {"startTime", "22:30"},
                             {"endTime", "17:00"}, {"timezone", "Europe/London"}};
        const QString domain = QStringLiteral("averyverylongsubdomainname.shopping.example.co.uk");
        storeRule(qPrintable(domain), {{"schedule", late}, {"device_ids", {phone, tablet}}});
        storeRule("m-f.example", {{"schedule", nights}, {"device_ids", {phone}}});
        storeService("youtube", "YouTube", {{"schedule", late}, {"device_ids", {phone, tablet}}});
        loadAll();
        QTest::qWait(50);
        for (const bool dark : {false, true}) {
            Theme::instance()->setDark(dark);
            show(800);
            QTRY_VERIFY(find(qPrintable(QStringLiteral("domainRow-") + domain)));
            QCOMPARE(find("screen")->width(), 800.0);
            for (const char* row : {"domainRow-m-f.example", "serviceRow-YouTube"})
                QVERIFY2(find(row), row);
            const QString rowNames[] = {QStringLiteral("domainRow-") + domain, QStringLiteral("domainRow-m-f.example"),
                                        QStringLiteral("serviceRow-YouTube")};
            for (const QString& rowName : rowNames) {
                QQuickItem* row = find(qPrintable(rowName));
                for (const char* control : {"removeButton", "entrySwitch", "deviceBadge", "scheduleBadge"}) {
                    QQuickItem* inRow = item(row, QString::fromLatin1(control));
                    QVERIFY2(inRow, control);
                    const qreal right = inRow->mapToScene(QPointF(inRow->width(), 0)).x();
                    QVERIFY2(right <= 800 - 24, qPrintable(rowName + QStringLiteral(" ") + control + QStringLiteral(" ends at ")
                                                         + QString::number(right)));
                }
            }
            QQuickItem* name = item(find(qPrintable(QStringLiteral("domainRow-") + domain)), QStringLiteral("entryName"));
            QVERIFY(name->property("truncated").toBool());
            const QString shown = name->property("shownText").toString();
            QVERIFY2(shown.endsWith(QStringLiteral("…example.co.uk")), qPrintable(shown));
            QVERIFY2(shown.startsWith(QStringLiteral("avery")), qPrintable(shown));
            QVERIFY(!item(find("domainRow-m-f.example"), QStringLiteral("entryName"))->property("truncated").toBool());
            picture(QStringLiteral("long-row"), dark);

            // The whole name under the pointer.
            QObject* tip = name->findChild<QObject*>(QStringLiteral("fullNameTip"));
            QVERIFY(tip);
            QVERIFY(!tip->property("visible").toBool());
            // The first move only brings the pointer into the window.
            QTest::mouseMove(m_view.get(), QPoint(5, 5));
            QTest::qWait(50);
            QTest::mouseMove(m_view.get(), centre(name));
            QTRY_VERIFY(tip->property("visible").toBool());
            QCOMPARE(tip->property("text").toString(), domain);
            if (!dark)
                picture(QStringLiteral("long-row-tooltip"), dark);
            m_view.reset();
        }
        Theme::instance()->setDark(false);
    }

    // Everything is reached with Tab and pressed with Space or Return, with the focus ring
    // showing; a sheet closed with Escape gives the focus back to the button that opened it; the
    // list scrolls to what takes the focus.
    void keyboard()
    {
        storeRule("news.example");
        loadAll();
        show();
        // Each control Tab reaches on the page is scrolled into view.
        auto tabTo = [this](QQuickItem* target) {
            for (int i = 0; i < 200 && m_view->activeFocusItem() != target; ++i) {
                QTest::keyClick(m_view.get(), Qt::Key_Tab);
                QQuickItem* focused = m_view->activeFocusItem();
                QQuickItem* scroller = find("scrollArea");
                if (!focused || !scroller || !scroller->property("contentItem").value<QQuickItem*>()->isAncestorOf(focused))
                    continue;
                const QRectF area = focused->mapRectToItem(scroller, QRectF(0, 0, focused->width(), focused->height()));
                if (area.top() < -0.5 || area.bottom() > scroller->height() + 0.5) {
                    qWarning() << focused->objectName() << "is out of view at" << area;
                    return false;
                }
            }
            return m_view->activeFocusItem() == target;
        };
        root()->forceActiveFocus();

        QQuickItem* add = find("addDOMAIN");
        QVERIFY(tabTo(add));
        QVERIFY(item(add, QStringLiteral("focusRing")));
        QTest::keyClick(m_view.get(), Qt::Key_Return);
        QTRY_VERIFY(find("domainField") && find("domainField")->hasActiveFocus());
        QTest::keyClick(m_view.get(), Qt::Key_Escape);
        QTRY_VERIFY(!find("domainField"));
        QCOMPARE(m_view->activeFocusItem(), add);
        QVERIFY(item(add, QStringLiteral("focusRing")));

        // The sheet's main action by keyboard: type, Tab to "Block Domain", Return.
        QTest::keyClick(m_view.get(), Qt::Key_Space);
        QTRY_VERIFY(find("domainField") && find("domainField")->hasActiveFocus());
        // A domain refused leaves "Block Domain" the keyboard, with its ring.
        type("not a domain");
        QVERIFY(tabTo(find("blockButton")));
        QTest::keyClick(m_view.get(), Qt::Key_Return);
        QTRY_VERIFY(find("sheetError") && find("sheetError")->isVisible());
        QTRY_COMPARE(m_view->activeFocusItem(), find("blockButton"));
        QVERIFY(item(find("blockButton"), QStringLiteral("focusRing")));
        QVERIFY(tabTo(find("domainField")));
        QTest::keyClick(m_view.get(), Qt::Key_A, Qt::ControlModifier);
        type("keys.example");
        QVERIFY(tabTo(find("blockButton")));
        QTest::keyClick(m_view.get(), Qt::Key_Return);
        QTRY_VERIFY(!find("domainField"));
        QTRY_VERIFY(find("domainRow-keys.example"));
        QCOMPARE(m_view->activeFocusItem(), add);

        // A row's switch takes Return as well.
        QQuickItem* toggle = item(find("domainRow-keys.example"), QStringLiteral("entrySwitch"));
        QVERIFY(toggle);
        const bool wasOn = toggle->property("isOn").toBool();
        QVERIFY(tabTo(toggle));
        QTest::keyClick(m_view.get(), Qt::Key_Return);
        QTRY_VERIFY(item(find("domainRow-keys.example"), QStringLiteral("entrySwitch"))
                    && item(find("domainRow-keys.example"), QStringLiteral("entrySwitch"))->property("isOn").toBool() != wasOn);

        QVERIFY(tabTo(item(find("domainRow-news.example"), QStringLiteral("removeButton"))));
        QTest::keyClick(m_view.get(), Qt::Key_Space);
        QTRY_COMPARE(domainsOf(model().rules()), QStringList{QStringLiteral("keys.example")});

        // The last service of the catalogue lies below the picker's fold until it has the focus.
        find("screen")->setProperty("showingServiceSheet", true);
        QTRY_VERIFY(find("catalogue"));
        QQuickItem* catalogue = find("catalogue");
        const ServiceDefinition last = servicesByCategory().last().second.last();
        QQuickItem* chip = item(find(qPrintable(QStringLiteral("service-") + last.id)), QStringLiteral("chip"));
        QVERIFY(chip);
        QCOMPARE(catalogue->property("contentY").toReal(), 0.0);
        chip->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(catalogue->property("contentY").toReal() > 0);
        const qreal top = chip->mapToItem(catalogue, QPointF(0, 0)).y();
        QVERIFY(top >= 0 && top + chip->height() <= catalogue->height());
        QTest::keyClick(m_view.get(), Qt::Key_Space);
        QTRY_COMPARE(model().blockedServices().size(), 1);
        QCOMPARE(model().blockedServices().first().serviceId, last.id);

        // The picker scrolls by keyboard as a page does, from the control that has the focus; a
        // control scrolled away hands the keyboard to one in view.
        const qreal end = catalogue->property("contentHeight").toReal() - catalogue->height();
        const auto scrolledTo = [&] { return catalogue->property("contentY").toReal(); };
        for (const auto& [key, wanted] : std::initializer_list<std::pair<Qt::Key, qreal>>{
                 {Qt::Key_Home, 0.0}, {Qt::Key_End, end}, {Qt::Key_PageUp, end - (catalogue->height() - 40)},
                 {Qt::Key_Home, 0.0}, {Qt::Key_PageDown, catalogue->height() - 40}}) {
            QTest::keyClick(m_view.get(), key);
            QVERIFY2(qAbs(scrolledTo() - wanted) < 1, qPrintable(QStringLiteral("key %1: at %2, not %3").arg(key).arg(scrolledTo()).arg(wanted)));
            QQuickItem* focused = m_view->activeFocusItem();
            QVERIFY(focused && catalogue->isAncestorOf(focused));
            const QRectF box = focused->mapRectToItem(catalogue, QRectF(0, 0, focused->width(), focused->height()));
            QVERIFY2(box.top() >= -0.5 && box.bottom() <= catalogue->height() + 0.5,
                     qPrintable(QStringLiteral("key %1: %2 out of view").arg(key).arg(focused->objectName())));
        }
    }

    void cleanup()
    {
        m_view.reset();
        BlocklistTestCase::cleanup();
    }
};

QTEST_MAIN(BlocklistViewsTest)
#include "tst_blocklistviews.moc"
