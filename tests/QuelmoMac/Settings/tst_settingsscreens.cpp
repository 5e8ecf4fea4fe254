// The filter and settings screens inside the main window, on the stand-in's data, in the light
// and the dark appearance: pictures to the build folder for a person to look at, a few pixels
// that carry the theme, and clicks that reach the backend.
#include "SettingsTestSupport.h"

#include <AppQml.h>
#include <ContentFilterManager.h>
#include <DNSProxyManager.h>
#include <Models/Json.h>
#include <PixelChecks.h>
#include <ProviderState.h>
#include <Settings.h>
#include <Settings/MacFilterSettingsViewModel.h>
#include <Settings/MacSettingsViewModel.h>
#include <SilentBackend.h>
#include <SystemConfigStore.h>
#include <Theme.h>

#include <QClipboard>
#include <QCoroTask>
#include <QDir>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

namespace {

// Depth-first search that returns the first visible item with this object name. Hidden items are
// skipped, so a test can read a null result as "not shown".
QQuickItem* find(QQuickItem* root, const QString& name)
{
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = find(child, name))
            return found;
    return nullptr;
}

// Like find, but collects every visible match in depth-first order instead of stopping at the
// first.
void findAll(QQuickItem* root, const QString& name, QList<QQuickItem*>& found)
{
    if (root->objectName() == name && root->isVisible())
        found << root;
    for (QQuickItem* child : root->childItems())
        findAll(child, name, found);
}

// Whether a switch is drawn on: its track beside the knob is in the accent. Grabs the window
// anew, so it can be waited for while the switches settle.
bool drawnOn(QQuickView& view, QQuickItem* toggle)
{
    // Samples 4 px in from the switch's left edge at half its height, and counts it as the accent
    // when each channel is within 8 of it.
    const QColor track = pixelAt(view.grabWindow(), toggle, {4, toggle->height() / 2});
    const QColor accent = Theme::instance()->accent();
    return std::abs(track.red() - accent.red()) <= 8 && std::abs(track.green() - accent.green()) <= 8
        && std::abs(track.blue() - accent.blue()) <= 8;
}

// Whether `item`, when it lies inside `scroller`'s content, is inside its view.
bool scrolledIntoView(QQuickItem* item, QQuickItem* scroller)
{
    // Walks up from the item to see whether it sits under the scroller's content item. An item
    // outside it, such as the sidebar, cannot scroll and counts as in view.
    auto* content = scroller->property("contentItem").value<QQuickItem*>();
    QQuickItem* inside = item;
    while (inside && inside != content)
        inside = inside->parentItem();
    if (!inside)
        return true;
    // Maps the item's bounds into the scroller's coordinates and allows half a pixel of rounding
    // at the top and bottom edges.
    const QRectF area = item->mapRectToItem(scroller, QRectF(0, 0, item->width(), item->height()));
    return area.top() >= -0.5 && area.bottom() <= scroller->height() + 0.5;
}

// Sends one key click per character of a plain ASCII string to the window.
void type(QWindow* window, const char* text)
{
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

} // namespace

class SettingsScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandIn> m_standIn;
    // The test account shared by the whole process, created once in initTestCase after the config
    // file is in place.
    std::unique_ptr<TestAccount> m_me;
    // Holds the config file written in initTestCase for the whole run.
    QTemporaryDir m_dir;
    quelmo::testing::SilentBackend m_silent; // the loading pictures' loads stay under way

    // The theme is set before the view exists, so the engine and the window colour start in the
    // wanted appearance. A QML load error stops the run at once. The "selection" property then
    // picks the screen that is shown.
    std::unique_ptr<QQuickView> show(const QString& selection, bool dark)
    {
        Theme::instance()->setDark(dark);
        auto view = std::make_unique<QQuickView>();
        prepareAppEngine(*view->engine());
        view->setColor(Theme::instance()->background());
        view->setSource(QUrl::fromLocalFile(QStringLiteral(QUELMO_SETTINGS_SCREENS_QML)));
        if (view->status() != QQuickView::Ready)
            qFatal("%s", qPrintable(view->errors().value(0).toString()));
        view->rootObject()->setProperty("selection", selection);
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get()))
            qFatal("the window did not show");
        return view;
    }

    // The words a message under `root` has said (a screen reader is told them), shown or not.
    static QString said(QQuickItem* root, const char* name)
    {
        // findChild also finds hidden items, so this reads a message's words even when it is not
        // shown. A missing item gives a "(no ...)" text that makes the comparison fail readably.
        auto* message = root->findChild<QQuickItem*>(QString::fromLatin1(name));
        return message ? message->property("said").toString() : QStringLiteral("(no %1)").arg(QLatin1String(name));
    }

    // `overlaid`: a dialog dims the whole screen, the corner included.
    void save(QQuickView& view, const QString& name, bool dark, QImage* image, bool overlaid = false)
    {
        // Waits for the stage's fade-in to finish, so the picture does not catch a half-drawn
        // screen.
        QTRY_COMPARE(find(view.rootObject(), QStringLiteral("stage"))->opacity(), 1.0);
        QTest::qWait(400); // the switches' knobs and the favicons settle
        *image = view.grabWindow();
        const QString dir = QStringLiteral(QUELMO_SETTINGS_SCREENS_OUT);
        QDir().mkpath(dir);
        QVERIFY(image->save(QStringLiteral("%1/%2-%3.png").arg(dir, name, dark ? "dark" : "light")));
        // The point 790,550 lies in the window's corner and must show the plain background. A
        // dialog's dim covers it, so overlaid pictures skip the check.
        if (!overlaid)
            QVERIFY(near(image->pixelColor(790, 550), Theme::instance()->background(), 3));
    }

private slots:
    void initTestCase()
    {
        isolateTestEnvironment();
        QVERIFY(m_silent.isListening());
        m_standIn = std::make_unique<StandIn>();
        QVERIFY(m_standIn->start());
        // The screens make their own view models over the process's client and store.
        const QString config = m_dir.filePath(QStringLiteral("quelmo.conf"));
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_standIn->configText());
        file.close();
        qputenv("QUELMO_CONFIG", QFile::encodeName(config));
        TestAccount::Options options;
        options.processWide = true;
        m_me = TestAccount::create(*m_standIn, options);
    }

    // Each screen test runs once in the light appearance and once in the dark one, light first.
    void filters_data()
    {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    // The stored filter row is rewritten at the start of each row, so the dark row starts from the
    // same state even after the light row's click saved a change.
    void filters()
    {
        QFETCH(bool, dark);
        // Three of the seven engines are on: google, bing and youtube. So the "all" switch must be
        // drawn off while google is drawn on.
        Json safeSearch = {{"enabled", true}, {"google", true}, {"bing", true}, {"duckduckgo", false}, {"youtube", true},
                           {"ecosia", false}, {"pixabay", false}, {"yandex", false}};
        QVERIFY(QCoro::waitFor(m_me->client->from(QStringLiteral("devices"))
                                   .update(Json{{"filter_config", {{"parental", true}, {"safe_search", safeSearch},
                                                                   {"safe_browsing", false}}}})
                                   .eq(QStringLiteral("id"), m_me->deviceId)
                                   .execute())
                    .ok());

        auto view = show(QStringLiteral("Filters"), dark);
        QQuickItem* root = view->rootObject();
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("filterList")), 10000);
        QImage image;
        save(*view, QStringLiteral("filters"), dark, &image);

        QQuickItem* adult = find(root, QStringLiteral("toggle-parental"));
        QQuickItem* browsing = find(root, QStringLiteral("toggle-safe_browsing"));
        QQuickItem* master = find(root, QStringLiteral("toggle-safe_search_all"));
        QQuickItem* google = find(root, QStringLiteral("toggle-google"));
        QVERIFY(adult && browsing && master && google);
        // QTRY polls, because the switches animate to their stored state after the list appears.
        QTRY_VERIFY(drawnOn(*view, adult));
        QTRY_VERIFY(!drawnOn(*view, browsing));
        QTRY_VERIFY(!drawnOn(*view, master)); // three of seven
        QTRY_VERIFY(drawnOn(*view, google));
        QVERIFY(!find(root, QStringLiteral("filtersError")));

        // A click saves: the row follows.
        if (!dark) {
            // The click lands at 17,10 inside the "all" switch. Turning it on sets every engine,
            // so yandex, stored off, must become true in the device row.
            QTest::mouseClick(view.get(), Qt::LeftButton, {}, master->mapToScene({17, 10}).toPoint());
            QTRY_VERIFY(master->property("isOn").toBool());
            QTRY_VERIFY_WITH_TIMEOUT(m_me->select(QStringLiteral("devices"), QStringLiteral("id"), m_me->deviceId)[0]
                                         ["filter_config"]["safe_search"]["yandex"] == true,
                                     10000);
        }
    }

    void settings_data() { filters_data(); }

    // The light row adds the extra rows, and the dark row runs after it on the same data.
    // Inserting again in the dark row would add a third device.
    void settings()
    {
        QFETCH(bool, dark);
        if (!dark) {
            QVERIFY(QCoro::waitFor(m_me->client->from(QStringLiteral("users"))
                                       .update(Json{{"email", "alex@quelmo.test"}, {"avatar_id", "fox"}})
                                       .eq(QStringLiteral("id"), m_me->userId)
                                       .execute())
                        .ok());
            // An iOS device last seen three hours ago, so the devices list has two rows, this
            // computer's and this one.
            QVERIFY(!m_me->insert(QStringLiteral("devices"),
                                  Json{{"user_id", m_me->userId.toStdString()}, {"platform", "ios"}, {"device_name", "Alex's iPhone"},
                                       {"last_seen", timestampText(QDateTime::currentDateTimeUtc().addSecs(-3 * 3600)).toStdString()}})
                         .is_null());
            // Stores blocklist changes as off, which the blocklist switch must later draw.
            QVERIFY(!m_me->insert(QStringLiteral("notification_preferences"),
                                  Json{{"user_id", m_me->userId.toStdString()}, {"blocklist_changes", false}})
                         .is_null());
        }

        auto view = show(QStringLiteral("Settings"), dark);
        QQuickItem* root = view->rootObject();
        // The dialogs and the sheet are searched from the content item rather than from the root
        // object.
        QQuickItem* all = view->contentItem(); // the screen and the dialogs over it
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("toggle-protectionAlerts")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("emailText")), 10000);
        QImage image;
        save(*view, QStringLiteral("settings"), dark, &image);

        // The chosen appearance stands out from the other two by its fill, not by its label alone.
        QList<QQuickItem*> segments;
        // The three appearance segments, found by name. Exactly one must report itself chosen.
        for (const char* mode : {"appearance-system", "appearance-light", "appearance-dark"})
            segments << find(root, QString::fromLatin1(mode));
        const auto chosen = std::find_if(segments.cbegin(), segments.cend(), [](QQuickItem* s) { return s->property("chosen").toBool(); });
        QVERIFY(chosen != segments.cend());
        for (QQuickItem* other : segments) {
            if (other == *chosen)
                continue;
            // Both colours are sampled from the same saved picture, 4 px in from each segment's
            // left edge at mid-height, and must differ by at least 3:1.
            const double ratio = contrastRatio(pixelAt(image, *chosen, {4, (*chosen)->height() / 2}),
                                               pixelAt(image, other, {4, other->height() / 2}));
            QVERIFY2(ratio >= 3.0, qPrintable(QStringLiteral("%1 against %2: %3:1").arg((*chosen)->objectName(), other->objectName()).arg(ratio)));
        }

        QQuickItem* alerts = find(root, QStringLiteral("toggle-protectionAlerts"));
        QQuickItem* changes = find(root, QStringLiteral("toggle-blocklistChanges"));
        QTRY_VERIFY(drawnOn(*view, alerts));
        QTRY_VERIFY(!drawnOn(*view, changes));
        QCOMPARE(find(root, QStringLiteral("protectionState"))->property("text").toString(),
                 QStringLiteral("Content Blocking Active"));
        QVERIFY(!find(root, QStringLiteral("profileError")));
        QVERIFY(!find(root, QStringLiteral("providerBadge"))); // a guest signed in with no provider
        if (!dark) {
            // The light row also presses the protection button. The proxy object counts each
            // toggle request, so one click must make the count 1.
            QQuickItem* protection = find(root, QStringLiteral("protectionButton"));
            QTest::mouseClick(view.get(), Qt::LeftButton, {}, protection->mapToScene({10, 10}).toPoint());
            QTRY_COMPARE(root->property("proxy").value<QObject*>()->property("toggles").toInt(), 1);
        }

        // The lower half: devices, links and the account buttons.
        QObject* list = find(root, QStringLiteral("settingsScroll"))->property("contentItem").value<QObject*>();
        QVERIFY(list);
        list->setProperty("contentY", list->property("contentHeight").toReal() - list->property("height").toReal());
        save(*view, QStringLiteral("settings-lower"), dark, &image);
        QVERIFY(find(root, QStringLiteral("thisDeviceBadge")));
        // Every short device name shows whole, this device's and the others' (laid out before
        // the list had its width).
        QList<QQuickItem*> names;
        findAll(root, QStringLiteral("deviceName"), names);
        // Two names: this computer's row and the iOS device inserted in the light row.
        QCOMPARE(names.size(), 2);
        for (QQuickItem* name : names) {
            QVERIFY(!name->property("truncated").toBool());
            // A name's width equal to its implicit width means it was not squeezed into less room
            // than its text needs.
            QCOMPARE(name->width(), name->implicitWidth());
        }

        // The protection button asks the manager to switch; the dialogs open over the screen.
        QQuickItem* signOut = find(root, QStringLiteral("signOutButton"));
        // Sign Out only asks. Its alert must appear, and Cancel must remove it without signing
        // out.
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, signOut->mapToScene({10, 10}).toPoint());
        QTRY_VERIFY(find(all, QStringLiteral("signOutAlert")));
        // Passed as overlaid, because the alert's dim covers the corner pixel that save checks.
        save(*view, QStringLiteral("settings-signout"), dark, &image, true);
        QTest::mouseClick(view.get(), Qt::LeftButton, {},
                          find(all, QStringLiteral("alertCancel"))->mapToScene({10, 10}).toPoint());
        QTRY_VERIFY(!find(all, QStringLiteral("signOutAlert")));

        // The rename dialog's field, come back to with Backtab: the ring around its box.
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, find(root, QStringLiteral("renameDevice"))->mapToScene({7, 7}).toPoint());
        QTRY_VERIFY(find(all, QStringLiteral("alertField")) && find(all, QStringLiteral("alertField"))->hasActiveFocus());
        QQuickItem* renameField = find(all, QStringLiteral("alertField"));
        QVERIFY(!find(renameField, QStringLiteral("focusRing")));
        QTest::keyClick(view.get(), Qt::Key_Tab);
        QTest::keyClick(view.get(), Qt::Key_Backtab);
        QVERIFY(renameField->hasActiveFocus());
        QVERIFY(find(renameField, QStringLiteral("focusRing")));
        save(*view, QStringLiteral("settings-rename-keys"), dark, &image, true);
        // The dark row closes the dialog unchanged, so only the light row's rename reaches the
        // device row.
        if (dark) {
            QTest::keyClick(view.get(), Qt::Key_Escape);
            QTRY_VERIFY(!find(all, QStringLiteral("alertField")));
        } else {
            // This computer's new name, typed into the rename dialog, is saved with "Save".
            QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
            type(view.get(), "Studio");
            QTest::mouseClick(view.get(), Qt::LeftButton, {},
                              find(all, QStringLiteral("alertConfirm"))->mapToScene({10, 10}).toPoint());
            QTRY_VERIFY_WITH_TIMEOUT(m_me->select(QStringLiteral("devices"), QStringLiteral("id"), m_me->deviceId)[0]
                                         ["device_name"] == "Studio",
                                     10000);
        }

        // The name: the pencil opens the field, here from the keyboard, so with the ring around
        // its box; Return saves what was typed.
        list->setProperty("contentY", 0);
        // A Tab focus reason makes the pencil count as reached by keyboard, so Return opens the
        // field with its ring.
        find(root, QStringLiteral("editName"))->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(find(root, QStringLiteral("nameField")) && find(root, QStringLiteral("nameField"))->hasActiveFocus());
        QVERIFY(find(find(root, QStringLiteral("nameField")), QStringLiteral("focusRing")));
        save(*view, QStringLiteral("settings-name-keys"), dark, &image);
        // Only the light row changes the name. The dark row's Return saves the text unchanged.
        if (!dark)
            type(view.get(), " Jr");
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(find(root, QStringLiteral("nameText")));
        if (!dark)
            QTRY_VERIFY_WITH_TIMEOUT(m_me->select(QStringLiteral("users"), QStringLiteral("id"), m_me->userId)[0]["display_name"]
                                         == "Alex Rivera Jr",
                                     10000);

        list->setProperty("contentY", 0);
        // The click lands at 24,24 on the avatar button, which must open the avatar sheet over the
        // window.
        QTest::mouseClick(view.get(), Qt::LeftButton, {},
                          find(root, QStringLiteral("avatarButton"))->mapToScene({24, 24}).toPoint());
        QTRY_VERIFY(find(all, QStringLiteral("avatarSheet")));
        save(*view, QStringLiteral("settings-avatar"), dark, &image, true);
    }

    void failedReads_data() { filters_data(); }

    // Switches whose stored values could not be read are locked, with a line that says so and a
    // "Try again" that reads them.
    void failedReads()
    {
        QFETCH(bool, dark);
        m_standIn->fail(QStringLiteral("/rest/v1/devices"), "GET");
        auto view = show(QStringLiteral("Filters"), dark);
        QQuickItem* root = view->rootObject();
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("filtersLoadFailed")), 10000);
        QVERIFY(said(root, "filtersLoadFailedText").startsWith(QLatin1String("Your filters couldn't be loaded")));
        QImage image;
        save(*view, QStringLiteral("filters-load-failed"), dark, &image);
        // While the stored values are unknown, the switches cannot be changed.
        QVERIFY(!find(root, QStringLiteral("toggle-parental"))->isEnabled());
        // The retry button is searched only inside the failure line, so a retry elsewhere on the
        // screen cannot satisfy the test.
        QQuickItem* retry = find(find(root, QStringLiteral("filtersLoadFailed")), QStringLiteral("retryLoadButton"));
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, retry->mapToScene({5, 5}).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(!find(root, QStringLiteral("filtersLoadFailed")), 10000);
        // Its words go with it: a screen reader is told of a failure only while there is one.
        QCOMPARE(said(root, "filtersLoadFailedText"), QString());
        // After the retry the stored values were read, so the switches unlock.
        QTRY_VERIFY(find(root, QStringLiteral("toggle-parental")) && find(root, QStringLiteral("toggle-parental"))->isEnabled());

        // The Settings screen is opened on the same view, now with reads of the notification
        // preferences failing.
        m_standIn->fail(QStringLiteral("/rest/v1/notification_preferences"), "GET");
        root->setProperty("selection", QStringLiteral("Settings"));
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("notificationsLoadFailed")), 10000);
        QVERIFY(said(root, "notificationsLoadFailedText").startsWith(QLatin1String("Your notification settings couldn't be loaded")));
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("emailText")), 10000);
        save(*view, QStringLiteral("settings-load-failed"), dark, &image);
        QVERIFY(!find(root, QStringLiteral("toggle-protectionAlerts"))->isEnabled());
        // What its "Try again" does, wherever the list has scrolled it.
        QObject* settings = find(root, QStringLiteral("screen-Settings"))->property("viewModel").value<QObject*>();
        QVERIFY(settings);
        // The view model's reload is called directly, so the check does not depend on where the
        // list has scrolled the button.
        QVERIFY(QMetaObject::invokeMethod(settings, "reloadNotificationPreferences"));
        QTRY_VERIFY_WITH_TIMEOUT(!find(root, QStringLiteral("notificationsLoadFailed")), 10000);
        QCOMPARE(said(root, "notificationsLoadFailedText"), QString());
        QTRY_VERIFY(find(root, QStringLiteral("toggle-protectionAlerts")) && find(root, QStringLiteral("toggle-protectionAlerts"))->isEnabled());
    }

    // Every control is reached with Tab and pressed with Return; the sheet and the dialogs cover
    // the whole window, close with Escape and give the focus back to the control that opened them.
    void keyboardAndDialogs()
    {
        // Light appearance only. This test checks focus and dialogs, not pictures, apart from the
        // last one.
        auto view = show(QStringLiteral("Settings"), false);
        QQuickItem* root = view->rootObject();
        QQuickItem* all = view->contentItem();
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("toggle-protectionAlerts")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("emailText")), 10000);
        // Key clicks reach the focus item only in the active window, so the test waits for
        // activation.
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        auto focused = [&] { return view->activeFocusItem(); };
        auto ringShown = [](QQuickItem* item) {
            auto* ring = item->findChild<QQuickItem*>(QStringLiteral("focusRing"));
            return ring && ring->isVisible();
        };

        QList<QQuickItem*> walked;
        QStringList names;
        // Tabs at most 60 times and stops once focus comes back to an item already seen or is
        // lost. Each stop must show its ring and be scrolled into view.
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(view.get(), Qt::Key_Tab);
            if (!focused() || walked.contains(focused()))
                break;
            walked << focused();
            names << focused()->objectName();
            QVERIFY2(ringShown(focused()), qPrintable(focused()->objectName()));
            // Scrolled to, down to the links and the account buttons below the fold.
            QVERIFY2(scrolledIntoView(focused(), find(root, QStringLiteral("settingsScroll"))),
                     qPrintable(focused()->objectName()));
        }
        // The appearance is one Tab stop, its chosen segment.
        QStringList segments;
        for (const QString& name : std::as_const(names)) {
            if (name.startsWith(QLatin1String("appearance-")))
                segments << name;
        }
        // Only the chosen segment, system at this point, takes a Tab stop. The other two are
        // reached with the arrows.
        QCOMPARE(segments, QStringList{QStringLiteral("appearance-system")});
        // Every control on the screen must appear in the Tab walk. The failure message lists what
        // was actually reached.
        for (const char* name : {"avatarButton", "editName", "protectionButton", "toggle-protectionAlerts", "toggle-blocklistChanges", "renameDevice",
                                 "link-Privacy Policy", "link-Terms of Service", "link-Support", "signOutButton",
                                 "deleteAccountButton"})
            QVERIFY2(names.contains(QLatin1String(name)), qPrintable(name + QStringLiteral(" not in ") + names.join(", ")));

        // Right and Left choose the segment beside the chosen one, which takes the keyboard; the
        // last one stays. Return on a segment chooses it.
        QQuickItem* system = find(root, QStringLiteral("appearance-system"));
        QQuickItem* light = find(root, QStringLiteral("appearance-light"));
        QQuickItem* dark = find(root, QStringLiteral("appearance-dark"));
        system->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Right);
        QTRY_VERIFY(light->property("chosen").toBool());
        QVERIFY(light->hasActiveFocus());
        QVERIFY(ringShown(light));
        QTest::keyClick(view.get(), Qt::Key_Right);
        QTRY_VERIFY(dark->property("chosen").toBool());
        // Right on the last segment, dark, stays on it and keeps it chosen.
        QTest::keyClick(view.get(), Qt::Key_Right);
        QVERIFY(dark->hasActiveFocus());
        QVERIFY(dark->property("chosen").toBool());
        QTest::keyClick(view.get(), Qt::Key_Left);
        QTRY_VERIFY(light->property("chosen").toBool());
        QTest::keyClick(view.get(), Qt::Key_Left);
        QTRY_VERIFY(system->property("chosen").toBool());
        // Return on a focused segment chooses it. Dark is chosen here after the arrows had left
        // system chosen.
        dark->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(dark->property("chosen").toBool());
        system->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Space);

        // The avatar sheet: opened with Return, its close button in the Tab order, Escape closes it.
        QQuickItem* avatar = find(root, QStringLiteral("avatarButton"));
        avatar->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(find(all, QStringLiteral("avatarSheet")));
        bool closeReached = false;
        // Tabs at most 20 times inside the sheet to reach its close button.
        for (int i = 0; i < 20 && !closeReached; ++i) {
            QTest::keyClick(view.get(), Qt::Key_Tab);
            closeReached = focused() && focused()->objectName() == QLatin1String("closeAvatarSheet");
        }
        QVERIFY(closeReached);
        QVERIFY(ringShown(focused()));
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QTRY_VERIFY(!find(all, QStringLiteral("avatarSheet")));
        // Closing with Escape hands focus back to the avatar button, with its ring, as if reached
        // by keyboard.
        QCOMPARE(focused(), avatar);
        QVERIFY(ringShown(avatar));
        // Its close button closes it with Return too.
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(find(all, QStringLiteral("avatarSheet")));
        find(all, QStringLiteral("closeAvatarSheet"))->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(!find(all, QStringLiteral("avatarSheet")));
        QCOMPARE(focused(), avatar);

        // "Sign Out" asks over the whole window: the sidebar takes no click while it asks.
        QQuickItem* signOut = find(root, QStringLiteral("signOutButton"));
        signOut->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(find(all, QStringLiteral("signOutAlert")));
        QQuickItem* home = find(root, QStringLiteral("nav-Home"));
        QVERIFY(home);
        // While the alert asks, a click on the sidebar's Home entry must not change the screen. A
        // fixed wait gives it time to act before the check.
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, home->mapToScene({20, home->height() / 2}).toPoint());
        QTest::qWait(300);
        QCOMPARE(root->property("selection").toString(), QStringLiteral("Settings"));
        QVERIFY(find(all, QStringLiteral("signOutAlert")));
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QTRY_VERIFY(!find(all, QStringLiteral("signOutAlert")));
        QCOMPARE(focused(), signOut);
        QVERIFY(ringShown(signOut));

        // The rename dialog from this computer's pencil, by keyboard; Escape keeps the name.
        QQuickItem* pencil = find(root, QStringLiteral("renameDevice"));
        pencil->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(find(all, QStringLiteral("alertField")));
        QTest::keyClick(view.get(), Qt::Key_Escape);
        // Escape closes the rename dialog without saving, and focus returns to the pencil that
        // opened it.
        QTRY_VERIFY(!find(all, QStringLiteral("renameAlert")));
        QCOMPARE(focused(), pencil);

        // A long name gives way: the pencil and "THIS DEVICE" stay inside the row.
        QObject* model = find(root, QStringLiteral("screen-Settings"))->property("viewModel").value<QObject*>();
        QVERIFY(model);
        // A 300-character name is set on the view model directly, much wider than the row.
        model->setProperty("deviceName", QString(300, QLatin1Char('W')));
        QQuickItem* badge = find(root, QStringLiteral("thisDeviceBadge"));
        QQuickItem* row = badge->parentItem();
        QTRY_VERIFY(find(root, QStringLiteral("deviceName"))->property("truncated").toBool());
        // The badge's right edge must stay within its row and within the window, with half a pixel
        // of slack.
        QVERIFY(badge->mapToItem(row, QPointF(badge->width(), 0)).x() <= row->width() + 0.5);
        QVERIFY(badge->mapToScene(QPointF(badge->width(), 0)).x() <= view->width());
        QImage image;
        QObject* list = find(root, QStringLiteral("settingsScroll"))->property("contentItem").value<QObject*>();
        list->setProperty("contentY", list->property("contentHeight").toReal() - list->property("height").toReal());
        save(*view, QStringLiteral("settings-longname"), false, &image);
    }

    void failedLink_data() { filters_data(); }

    // With no browser to open it, a link's page is shown over the window: the address, selectable,
    // with Copy, which puts it on the clipboard; "Done" closes it.
    void failedLink()
    {
        QFETCH(bool, dark);
        // The old values are kept so the scope guard can restore them. qgetenv returns a null
        // array for an unset variable, so BROWSER is put back only if it was set.
        const QByteArray path = qgetenv("PATH");
        const QByteArray browser = qgetenv("BROWSER");
        QTemporaryDir noPrograms;
        // PATH points at an empty folder and BROWSER is removed, so no program is found to open a
        // link.
        qputenv("PATH", QFile::encodeName(noPrograms.path()));
        qunsetenv("BROWSER");
        const auto restore = qScopeGuard([&] {
            qputenv("PATH", path);
            if (!browser.isNull())
                qputenv("BROWSER", browser);
        });
        auto view = show(QStringLiteral("Settings"), dark);
        QQuickItem* root = view->rootObject();
        QQuickItem* all = view->contentItem();
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("link-Privacy Policy")), 10000);
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        QQuickItem* link = find(root, QStringLiteral("link-Privacy Policy"));
        link->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY(find(all, QStringLiteral("unopenedLinkSheet")));
        QQuickItem* address = find(all, QStringLiteral("addressText"));
        QVERIFY(address);
        const QString url = address->property("text").toString();
        // The shown address must be a web address ending in the privacy page's path.
        QVERIFY2(url.startsWith(QLatin1String("http")) && url.endsWith(QLatin1String("/privacy")), qPrintable(url));
        QVERIFY(address->property("selectByMouse").toBool());
        QImage image;
        save(*view, QStringLiteral("settings-nobrowser"), dark, &image, true);
        QQuickItem* box = find(all, QStringLiteral("addressBox"));
        // The address box is filled with the surface colour, within 6 per channel, 4 px in from
        // its top-left corner.
        QVERIFY(near(pixelAt(image, box, {4, 4}), Theme::instance()->surface(), 6));

        // The sheet opens with the keyboard on "Done".
        QTRY_VERIFY(view->activeFocusItem() && view->activeFocusItem()->objectName() == QLatin1String("unopenedLinkDone"));

        // The clipboard is cleared first, so finding the address on it proves the Copy button put
        // it there.
        QGuiApplication::clipboard()->clear();
        QQuickItem* copy = find(all, QStringLiteral("copyAddressButton"));
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, copy->mapToScene({copy->width() / 2, copy->height() / 2}).toPoint());
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), url);
        // The button's label changes to "Copied" after the copy.
        QCOMPARE(copy->property("text").toString(), QStringLiteral("Copied"));

        // "Done" closes it, and the link has the keyboard back.
        QQuickItem* done = find(all, QStringLiteral("unopenedLinkDone"));
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, done->mapToScene({done->width() / 2, done->height() / 2}).toPoint());
        QTRY_VERIFY(!find(all, QStringLiteral("unopenedLinkSheet")));
        QTRY_COMPARE(view->activeFocusItem(), link);
    }

    void unprotected_data() { filters_data(); }

    // Home and Settings while switched on but not protected: the reason wraps under Home's status,
    // and Settings says the sidebar's word instead of "Content Blocking Active".
    void unprotected()
    {
        QFETCH(bool, dark);
        auto view = show(QStringLiteral("Home"), dark);
        QQuickItem* root = view->rootObject();
        // The status is driven through the proxy object's properties instead of a real daemon.
        QObject* proxy = root->property("proxy").value<QObject*>();
        const QString why = QStringLiteral("This computer's DNS does not reach Quelmo: the rules that bring DNS queries to the "
                                           "proxy could not be placed (Could not process rule: Operation not permitted)");
        proxy->setProperty("notRunningReason", why);
        proxy->setProperty("protectionStatus", QStringLiteral("notRunning"));
        QQuickItem* reason = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((reason = find(root, QStringLiteral("statusReason"))), 10000);
        QImage image;
        save(*view, QStringLiteral("home-unprotected"), dark, &image);
        QCOMPARE(reason->property("text").toString(), why);
        // The long reason must wrap onto more than one line and end left of the refresh button,
        // not run under it.
        QVERIFY(reason->property("lineCount").toInt() > 1);
        QQuickItem* refresh = find(root, QStringLiteral("refreshButton"));
        QVERIFY(reason->mapToScene({reason->width(), 0}).x() <= refresh->mapToScene({0, 0}).x());
        QCOMPARE(find(root, QStringLiteral("statusText"))->property("text").toString(), QStringLiteral("Unprotected"));
        QCOMPARE(find(root, QStringLiteral("protectionStatus"))->property("text").toString(), QStringLiteral("Unprotected"));

        // The Settings screen, shown on the same view and with the same proxy state, must say
        // "Unprotected" too.
        root->setProperty("selection", QStringLiteral("Settings"));
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("emailText")), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(find(root, QStringLiteral("toggle-protectionAlerts")), 10000);
        save(*view, QStringLiteral("settings-unprotected"), dark, &image);
        QCOMPARE(find(root, QStringLiteral("protectionState"))->property("text").toString(), QStringLiteral("Unprotected"));
    }

    // Every place that states protection says the same for the same state of the two daemons,
    // with the tray's reason on Home and in the sidebar's tooltip. The managers are the real ones
    // over daemon state files; "Content Blocking Active" and "Protected" only while protected.
    void protectionWordsOnEveryScreen_data()
    {
        // Each row gives both daemons' states and the wording expected in every place that shows
        // them.
        QTest::addColumn<bool>("switchedOn");
        QTest::addColumn<QString>("proxyDaemon"); // status:reason, or "fallback" for serving from the fallback chain
        QTest::addColumn<QString>("filterDaemon");
        QTest::addColumn<QString>("status");      // the sidebar, Home, this computer's row, the tray
        QTest::addColumn<QString>("settingsRow");
        QTest::addColumn<QString>("reason");      // Home's second line, the sidebar's tooltip, the tray's DNS row
        const QString noReach = QStringLiteral("This computer's DNS does not reach Quelmo: a test look-up never came to the DNS proxy");
        // Only the fully serving, switched-on row reads "Protected" and "Content Blocking Active",
        // with an empty reason.
        QTest::newRow("protected") << true << "serving:" << "serving:" << "Protected" << "Content Blocking Active" << "";
        QTest::newRow("filter not running") << true << "serving:" << "stopped:not running" << "Unprotected" << "Unprotected"
                                            << "The content filter is not running: not running";
        // The reason itself contains a colon. report keeps everything after the first colon, so
        // the whole text reaches the state file.
        QTest::newRow("DNS does not reach the proxy") << true << QStringLiteral("failed:") + noReach << "serving:" << "Unprotected"
                                                      << "Unprotected" << noReach;
        QTest::newRow("fallback") << true << "fallback" << "serving:" << "Unprotected" << "Unprotected"
                                  << "Answers come unfiltered from the public resolver: the filtering resolver cannot be reached.";
        QTest::newRow("a daemon's short reason") << true << "stopped:the service was stopped" << "serving:" << "Unprotected"
                                                 << "Unprotected" << "DNS protection is not running: the service was stopped";
        // A proxy stopped as "not started" while switched on reads as starting, with no reason.
        QTest::newRow("starting") << true << "stopped:not started" << "serving:" << "Starting..." << "Starting..." << "";
        QTest::newRow("switched off") << false << "serving:" << "serving:" << "Unprotected" << "Unprotected"
                                      << "DNS protection disabled";
    }

    // Real managers read state files written here, so the wording comes from the same path the app
    // uses. The QML file shows the sidebar, Home, Settings and the tray together.
    void protectionWordsOnEveryScreen()
    {
        QFETCH(bool, switchedOn);
        QFETCH(QString, proxyDaemon);
        QFETCH(QString, filterDaemon);
        QFETCH(QString, status);
        QFETCH(QString, settingsRow);
        QFETCH(QString, reason);

        QTemporaryDir dir;
        const QString stateDir = dir.filePath(QStringLiteral("state"));
        QVERIFY(QDir().mkpath(stateDir));
        // Splits a row's "status:reason" at the first colon. For example, "stopped:the service was
        // stopped" becomes Stopped with the reason "the service was stopped". A value with no
        // colon, such as "fallback", keeps Serving and an empty reason, and sets the last flag
        // only for "fallback".
        const auto report = [&](SystemConfigKind kind, const QString& daemon) {
            using S = ProviderState::Status;
            const QString word = daemon.section(QLatin1Char(':'), 0, 0);
            ProviderState state{word == QLatin1String("failed") ? S::Failed : word == QLatin1String("stopped") ? S::Stopped : S::Serving,
                                daemon.section(QLatin1Char(':'), 1), 0, QDateTime::currentDateTimeUtc(), word == QLatin1String("fallback")};
            // The state is marked as written by this process's id before it is saved.
            state.writtenBy(QCoreApplication::applicationPid());
            QFile file(providerStateFile(stateDir, kind));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(state.toJson());
        };
        report(SystemConfigKind::DNSProxy, proxyDaemon);
        report(SystemConfigKind::ContentFilter, filterDaemon);
        SystemConfigStore store(dir.filePath(QStringLiteral("system")));
        // Both kinds get the row's switched-on value. An empty string from saveNow means the save
        // succeeded.
        for (const auto kind : {SystemConfigKind::DNSProxy, SystemConfigKind::ContentFilter}) {
            SystemConfiguration configuration;
            configuration.enabled = switchedOn;
            QCOMPARE(store.saveNow(kind, configuration), QString());
        }
        DNSProxyManager proxy(store);
        ContentFilterManager filter(store, proxy);
        // Each manager watches the state folder and then checks its status once, so the first
        // reading is known before the view is built. An empty result means the check succeeded.
        proxy.watchDaemonState(stateDir);
        filter.watchDaemonState(stateDir);
        QCOMPARE(QCoro::waitFor(proxy.checkStatus()), QString());
        QCOMPARE(QCoro::waitFor(filter.checkStatus()), QString());

        Theme::instance()->setDark(false);
        QQuickView view;
        prepareAppEngine(*view.engine());
        // The managers are passed as initial properties, so the root has them from the moment it
        // is created.
        view.setInitialProperties({{QStringLiteral("proxy"), QVariant::fromValue<QObject*>(&proxy)},
                                   {QStringLiteral("filter"), QVariant::fromValue<QObject*>(&filter)}});
        view.setSource(QUrl::fromLocalFile(QStringLiteral(QUELMO_STATUS_SCREENS_QML)));
        QVERIFY2(view.status() == QQuickView::Ready, qPrintable(view.errors().value(0).toString()));
        QQuickItem* root = view.rootObject();
        // A screen's text by name; the tooltip and an empty reason are not visible items.
        const auto text = [&](const QString& screen, const QString& name) {
            QQuickItem* place = find(root, screen);
            QObject* item = place ? find(place, name) : nullptr;
            if (!item && place)
                item = place->findChild<QObject*>(name);
            return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(name);
        };

        QCOMPARE(text(QStringLiteral("sidebar"), QStringLiteral("protectionStatus")), status);
        QCOMPARE(text(QStringLiteral("sidebar"), QStringLiteral("statusToolTip")), reason);
        QCOMPARE(text(QStringLiteral("home"), QStringLiteral("statusText")), status);
        QCOMPARE(text(QStringLiteral("home"), QStringLiteral("statusReason")), reason);
        QCOMPARE(text(QStringLiteral("settings"), QStringLiteral("protectionState")), settingsRow);
        QCOMPARE(text(QStringLiteral("tray"), QStringLiteral("statusText")), status);
        // The tray's DNS row has its own words when protected or starting, and otherwise repeats
        // the reason.
        QCOMPARE(text(QStringLiteral("tray"), QStringLiteral("dnsStatusText")),
                 status == QLatin1String("Protected") ? QStringLiteral("DNS protection active")
                 : status == QLatin1String("Starting...") ? QStringLiteral("DNS protection is starting...") : reason);
        // This computer's row in the devices list, once they are loaded from the backend.
        QQuickItem* badge = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((badge = find(root, QStringLiteral("thisDeviceBadge"))), 10000);
        // The badge sits two levels below this computer's whole row, where the device's status
        // text is.
        QQuickItem* thisDevice = badge->parentItem()->parentItem();
        QCOMPARE(find(thisDevice, QStringLiteral("deviceStatus"))->property("text").toString(), status);
    }

    void loading_data() { filters_data(); }

    // Both screens while their loads are under way, and the account while it is being deleted:
    // their view models talk to the silent backend.
    void loading()
    {
        QFETCH(bool, dark);
        // Signed in as the person, so the delete reaches the (silent) backend.
        BackendClient silent(m_silent.url(), m_standIn->anonKey(), m_me->keychainAccount);
        MacFilterSettingsViewModel filters(MacFilterSettingsViewModel::Services{&silent, m_me->defaults, {}});
        MacSettingsViewModel::Services services;
        services.client = &silent;
        services.defaults = m_me->defaults;
        services.webURL = Settings::current().webURL;
        MacSettingsViewModel settings(services);

        auto view = show(QStringLiteral("Filters"), dark);
        QQuickItem* root = view->rootObject();
        QQuickItem* screen = nullptr;
        QTRY_VERIFY((screen = find(root, QStringLiteral("screen-Filters"))));
        // The screen's own view model is replaced with one whose loads never finish, so the
        // loading state stays in place for the picture.
        screen->setProperty("viewModel", QVariant::fromValue(&filters));
        filters.load();
        QTRY_VERIFY(find(root, QStringLiteral("filtersLoading")));
        QVERIFY(!find(root, QStringLiteral("filterList")));
        QImage image;
        save(*view, QStringLiteral("filters-loading"), dark, &image);

        root->setProperty("selection", QStringLiteral("Settings"));
        QTRY_VERIFY((screen = find(root, QStringLiteral("screen-Settings"))));
        screen->setProperty("viewModel", QVariant::fromValue(&settings));
        settings.load();
        QTRY_VERIFY(find(root, QStringLiteral("profileLoading")));
        QVERIFY(find(root, QStringLiteral("notificationsLoading")));
        QVERIFY(!find(root, QStringLiteral("toggle-protectionAlerts")));
        save(*view, QStringLiteral("settings-loading"), dark, &image);

        // The delete request also never completes, so the view model stays in its deleting state.
        settings.deleteAccount();
        QVERIFY(settings.isDeleting());
        QObject* list = find(root, QStringLiteral("settingsScroll"))->property("contentItem").value<QObject*>();
        QVERIFY(list);
        list->setProperty("contentY", list->property("contentHeight").toReal() - list->property("height").toReal());
        save(*view, QStringLiteral("settings-deleting"), dark, &image);
        // While deleting, the delete button must not be pressable again.
        QVERIFY(!find(root, QStringLiteral("deleteAccountButton"))->isEnabled());
    }
};

QTEST_MAIN(SettingsScreensTest)
#include "tst_settingsscreens.moc"
