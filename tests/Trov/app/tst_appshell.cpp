/*
 * Drives one running AppDelegate through its shortcuts, paste menu, panel and tray icon, and
 * checks what reaches the history, the clipboard, the settings and the files on disk. Keys come
 * from an xdotool child process, so ordinary ones go to whichever window holds the X focus, and
 * their effects appear only when this process runs its event loop again. That is why the tests
 * check focus before a key and poll with the QTRY macros after it. The tests that drive the shell
 * share the delegate with its history, bindings and panel, so the state one leaves behind is the
 * starting point of the next. Link forwarding and link classification are checked at the end
 * without the shell.
 */
#include "settings/Config.h"
#include "history/HistoryStore.h"
#include "TestHome.h"
#include "AccessibilityWalk.h"
#include "app/AppDelegate.h"
#include "app/PanelWindow.h"
#include "app/StatusItem.h"
#include "clipboard/ClipboardManager.h"
#include "paste/HistoryMenuController.h"
#include "platform/SingleInstance.h"
#include "shortcuts/HotKeyRegistry.h"
#include "ui/HistoryListModel.h"
#include "ui/HistoryListView.h"
#include "ui/HistoryTab.h"
#include "ui/MenuPanel.h"
#include "ui/SettingsTab.h"
#include "ui/ShortcutRecorderButton.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QMimeData>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QTabBar>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtTest>

// The whole shell on the test session's X server with its tray host: global shortcuts pressed
// with xdotool, the paste menu, direct paste into a window, the recorder, the tray icon.
class AppShellTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs the slots in the order declared here, and some depend on it:
    // clearHistoryShortcutKeepsPinned presses the shortcut that recorderStoresOptionCommandK
    // stored, and screenshots expects a "Pinned" section, which comes from the entry pinned in
    // clearHistoryShortcutKeepsPinned. Keep the order when adding a test, or give the new one its
    // own setup.
    void initTestCase();
    void cleanupTestCase();
    void defaultShortcutOnly();
    void pasteMenuShortcutPastesPick();
    void recorderStoresOptionCommandK();
    void clearHistoryShortcutKeepsPinned();
    void plainPasteKeepsOnlyText();
    void trayFlashes();
    void screenshots();
    void panelByScreenReader_data();
    void panelByScreenReader();
    void panelTabsByKeyboard();
    void closedPanelHoldsNoWindow();
    void keyboardOnlySearchPastePinDelete();
    void urlForwarding();
    void urlKinds_data();
    void urlKinds();

private:
    // Both helpers wait for xdotool to exit and check its exit code, which proves that the keys
    // were sent, not that the application has handled them.
    static void key(const QString& combination);
    static void type(const QString& text);
    // Opens the panel with the "Open this window" shortcut from `from`, the window the user is in.
    void openPanelByKeyboard(QWidget& from);
    // Reads the history back from disk rather than from memory, so a test can tell that a change
    // was really written.
    QJsonArray savedHistory() const;

    // The delegate is declared after the home so that it is destroyed first; it works on settings
    // and history that belong to that home.
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<AppDelegate> m_delegate;
};

void AppShellTest::key(const QString& combination)
{
    // --clearmodifiers makes xdotool lift modifiers that are still held, so that a leftover Shift
    // or Ctrl cannot turn the combination into another one. The call blocks without running the
    // event loop, so the key is handled at the caller's next QTRY or qWait.
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"),
                               {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), combination}),
             0);
}

void AppShellTest::type(const QString& text)
{
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("type"), text}), 0);
}

void AppShellTest::openPanelByKeyboard(QWidget& from)
{
    // A window that is already on screen, such as the paste target on a second call, keeps its
    // size and is only activated again.
    if (!from.isVisible()) {
        from.resize(300, 40);
        from.show();
        QVERIFY(QTest::qWaitForWindowExposed(&from));
    }
    // The panel has to open over another active window, as it does for a user, so `from` must be
    // active before the shortcut is pressed.
    from.activateWindow();
    QTRY_VERIFY(from.isActiveWindow());
    // The second number holds the modifiers as bits. Ctrl+Alt is 0x1800 here and Alt+Super is
    // 0x900 in the recorder test; the shared bit 0x800 is Alt, which leaves 0x1000 for Ctrl and
    // 0x100 for Super. This shortcut is unset by default, so it is bound on each call, and the
    // check below expects the registration to be in place as soon as the setter returns.
    m_delegate->config()->setHotKeyBinding(HotKeyAction::showMain, 31, 0x1800); // Ctrl+Alt+O
    QVERIFY(m_delegate->hotKeys()->isRegistered(HotKeyAction::showMain));
    key(QStringLiteral("ctrl+alt+o"));
    QTRY_VERIFY(m_delegate->isPanelShown());
    // Being shown is not enough: keys sent before the panel is the active window would still go to
    // `from`.
    QTRY_VERIFY(m_delegate->panelWindow()->isActiveWindow());
}

QJsonArray AppShellTest::savedHistory() const
{
    // Wait for pending writes first, or the file could still hold the state before the last
    // change.
    m_delegate->historyStore()->waitForWrites();
    QFile file(m_delegate->historyStore()->historyFile());
    // A file that cannot be opened reads as an empty history, so callers that poll simply try
    // again.
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

void AppShellTest::initTestCase()
{
    // A skip in initTestCase skips every test of the class, and the pointers below stay null.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs the X server of the test session");
    m_home = std::make_unique<TestHome>();
    // The tray host of the test session may still be starting.
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    // The home has to exist before the delegate is built, so that the delegate starts with the
    // test's settings and not with the user's.
    m_delegate = std::make_unique<AppDelegate>();
    m_delegate->start();
}

void AppShellTest::cleanupTestCase()
{
    // The delegate goes first, while the home it works in still exists. After a skipped setup both
    // pointers are null and the resets do nothing.
    m_delegate.reset();
    m_home.reset();
}

void AppShellTest::defaultShortcutOnly()
{
    // This has to run before any test binds a shortcut: later tests register the three that are
    // expected to be missing here.
    HotKeyRegistry* hotKeys = m_delegate->hotKeys();
    QVERIFY(hotKeys->isRegistered(HotKeyAction::pasteMenu));
    QVERIFY(!hotKeys->isRegistered(HotKeyAction::showMain));
    QVERIFY(!hotKeys->isRegistered(HotKeyAction::clearHistory));
    QVERIFY(!hotKeys->isRegistered(HotKeyAction::plainPaste));
}

void AppShellTest::pasteMenuShortcutPastesPick()
{
    HistoryStore* history = m_delegate->historyStore();
    // The newest entry comes first, so after these two calls "beta" is entry 1 of the menu and
    // "alpha" is entry 2. Pressing 2 below must therefore paste "alpha".
    history->recordText(QStringLiteral("alpha"), m_delegate->config()->deviceName());
    history->recordText(QStringLiteral("beta"), m_delegate->config()->deviceName());

    QLineEdit target;
    target.setWindowTitle(QStringLiteral("paste target"));
    target.resize(300, 40);
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    target.activateWindow();
    // The pick is pasted into the window the user was in, so the target must hold the focus before
    // the menu opens.
    QTRY_VERIFY(target.hasFocus());

    // The spy has to exist before the key is pressed, or the signal could be missed.
    QSignalSpy shown(m_delegate->historyMenu(), &HistoryMenuController::menuShown);
    key(QStringLiteral("shift+super+v"));
    QTRY_COMPARE(shown.count(), 1);
    // The digit must not be sent until the popup is really open, or it would be typed into the
    // target.
    QTRY_VERIFY(QApplication::activePopupWidget());
    key(QStringLiteral("2"));
    QTRY_COMPARE(target.text(), QStringLiteral("alpha"));
    QVERIFY(!m_delegate->historyMenu()->isShowing());
    // The pick went through the clipboard and is captured again like any copy.
    QTRY_COMPARE(history->items().first().text, QStringLiteral("alpha"));
}

void AppShellTest::recorderStoresOptionCommandK()
{
    m_delegate->showPanel();
    PanelWindow* window = m_delegate->panelWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    m_delegate->panel()->selectTab(MenuTab::settings);
    // The recorder buttons are found by object name, which is the name of the action they record.
    auto* recorder = window->findChild<ShortcutRecorderButton*>(QStringLiteral("clearHistory"));
    QVERIFY(recorder);
    QCOMPARE(recorder->text(), QStringLiteral("Record…"));
    // The recorder reads ordinary key events, so its window has to be active before xdotool sends
    // any.
    window->activateWindow();
    QTRY_VERIFY(window->isActiveWindow());
    recorder->click();
    QCOMPARE(recorder->text(), QStringLiteral("Click to record"));

    key(QStringLiteral("shift+k")); // Shift alone never makes a shortcut
    // Nothing is supposed to happen here, and that cannot be polled for. The fixed wait gives the
    // key time to arrive before the text is compared again.
    QTest::qWait(200);
    QCOMPARE(recorder->text(), QStringLiteral("Click to record"));
    key(QStringLiteral("super+alt+k"));
    QTRY_COMPARE(recorder->text(), QStringLiteral("Alt+Super+K"));
    // 40 is the K key and 0x900 is Alt (0x800) plus Super (0x100). The key was sent as
    // super+alt+k, but the button shows the modifiers in its own fixed order.
    QCOMPARE(m_delegate->config()->hotKeyBinding(HotKeyAction::clearHistory), HotKeyBinding({40, 0x900}));
    QVERIFY(m_delegate->hotKeys()->isRegistered(HotKeyAction::clearHistory));
    // as written to config.json
    QCOMPARE(Config(m_home->configFile()).hotKeyBinding(HotKeyAction::clearHistory), HotKeyBinding({40, 0x900}));
}

void AppShellTest::clearHistoryShortcutKeepsPinned()
{
    HistoryStore* history = m_delegate->historyStore();
    history->recordText(QStringLiteral("keep me"), m_delegate->config()->deviceName());
    // togglingPinned returns a changed list and leaves the store alone, so its result has to be
    // set and then persisted. The entry just recorded is first because nothing is pinned yet.
    history->setItems(togglingPinned(history->items().first().id, history->items()));
    history->persist();
    history->recordText(QStringLiteral("drop me"), m_delegate->config()->deviceName());
    // "alpha" and "beta" are left from the paste menu test, so with the two entries added here
    // there is more than one unpinned entry to remove.
    QVERIFY(history->items().size() >= 3);

    // Alt+Super+K was bound to this action by recorderStoresOptionCommandK; without that test the
    // key does nothing here.
    key(QStringLiteral("super+alt+k"));
    QTRY_COMPARE(history->items().size(), 1);
    QCOMPARE(history->items().first().text, QStringLiteral("keep me"));
    QCOMPARE(m_delegate->clipboardManager()->statusMessage(), QStringLiteral("History cleared"));
}

void AppShellTest::plainPasteKeepsOnlyText()
{
    m_delegate->config()->setHotKeyBinding(HotKeyAction::plainPaste, 35, 0x1800); // Ctrl+Alt+P
    QVERIFY(m_delegate->hotKeys()->isRegistered(HotKeyAction::plainPaste));

    // The offer comes from another process, as a copy in another application would, and that
    // process has to stay alive while its data is being read.
    QProcess offer;
    offer.start(QStringLiteral(CLIPBOARD_OFFER),
                {QStringLiteral("text/plain=styled words"), QStringLiteral("text/html=<b>styled</b> words")});
    QVERIFY(offer.waitForStarted());
    // The helper's first output is the sign to go on; only then is the history expected to pick up
    // the text.
    QVERIFY(offer.waitForReadyRead(10000));
    HistoryStore* history = m_delegate->historyStore();
    // The pinned "keep me" is still in the history, so the new entry is looked up among the recent
    // ones. value(0) gives a default item while that list is empty, which keeps the polling from
    // reading past the end.
    QTRY_COMPARE(pinnedPartition(history->items()).recent.value(0).text, QStringLiteral("styled words"));
    const qsizetype count = history->items().size();

    // An earlier test left the panel open; it is closed so that the target can take the focus.
    m_delegate->closePanel();
    QLineEdit target;
    target.resize(300, 40);
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    target.activateWindow();
    QTRY_VERIFY(target.hasFocus());
    key(QStringLiteral("ctrl+alt+p"));
    QTRY_COMPARE(target.text(), QStringLiteral("styled words"));
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    // Only the text may be left on the clipboard: the HTML form offered with it must be gone after
    // the plain paste.
    QVERIFY(!data->formats().contains(QStringLiteral("text/html")));
    QTest::qWait(700); // more than one poll: the plain copy is not a new history entry
    QCOMPARE(history->items().size(), count);
    // Closing its input tells the helper to finish, so it ends by itself instead of being killed
    // with the QProcess.
    offer.closeWriteChannel();
    QVERIFY(offer.waitForFinished());
}

void AppShellTest::trayFlashes()
{
    StatusItem* item = m_delegate->statusItem();
    QTRY_VERIFY(item->isVisible());
    QCOMPARE(item->symbol(), QStringLiteral("doc.on.clipboard"));
    QCOMPARE(item->tint(), std::optional<QColor>(QColor(0xff, 0x45, 0x3a))); // sync on, not connected

    // The symbol must change within the call, so it is compared at once and not polled. A sent
    // event shows the arrow, a received one the filled clipboard.
    m_delegate->clipboardManager()->setLastEvent({ClipboardEventKind::sent, QDateTime::currentDateTimeUtc()});
    QCOMPARE(item->symbol(), QStringLiteral("arrow.up.doc.on.clipboard"));
    QTest::qWait(1000);
    // The second flash starts one second after the first and must start the time anew. If the
    // first one's end still counted, the icon would already be back to normal at the check two
    // seconds after the start.
    m_delegate->clipboardManager()->setLastEvent({ClipboardEventKind::received, QDateTime::currentDateTimeUtc()});
    QCOMPARE(item->symbol(), QStringLiteral("doc.on.clipboard.fill"));
    QTest::qWait(1000); // 2 s after the first flash: the second one still shows
    QVERIFY(item->isFlashing());
    QCOMPARE(item->symbol(), QStringLiteral("doc.on.clipboard.fill"));
    QTRY_VERIFY(!item->isFlashing());
    QCOMPARE(item->symbol(), QStringLiteral("doc.on.clipboard"));
    QVERIFY(!item->isAnimating());
    item->pulse();
    QVERIFY(item->isAnimating());
    QTRY_VERIFY(!item->isAnimating());

    // A pulse fades the icon frame by frame. A second one shows only icons the first showed: the
    // tray caches what it is given, and a new icon per frame of every pulse filled that cache.
    const auto iconsOfAPulse = [item] {
        // Collects the cache keys of the icons shown during one pulse, sampled every 5 ms. Icons
        // with equal keys share the same data, so the set counts distinct icons and not frames.
        // qWait also runs the event loop, without which the animation would not advance and the
        // loop would not end.
        QSet<qint64> shown;
        item->pulse();
        while (item->isAnimating()) {
            shown.insert(item->icon().cacheKey());
            QTest::qWait(5);
        }
        return shown;
    };
    const QSet<qint64> first = iconsOfAPulse();
    QSet<qint64> second = iconsOfAPulse();
    QVERIFY2(first.size() > 3, "the pulse did not fade");
    // subtract removes the first pulse's icons from `second` in place; whatever remains was drawn
    // anew for the second pulse.
    QVERIFY2(second.subtract(first).isEmpty(), "a pulse drew new icons");

    m_delegate->config()->setStatusIconName(QStringLiteral("paperclip"));
    QCOMPARE(item->symbol(), QStringLiteral("paperclip"));
}

void AppShellTest::screenshots()
{
    const QString folder = QStringLiteral(TROV_BINARY_DIR) + QStringLiteral("/screenshots");
    QVERIFY(QDir().mkpath(folder));
    HistoryStore* history = m_delegate->historyStore();
    history->recordText(QStringLiteral("https://example.org/a/very/long/address/that/does/not/fit/in/one/row"),
                        m_delegate->config()->deviceName());
    history->recordText(QStringLiteral("Meeting notes:\nbring the slides"), QStringLiteral("Work"));
    history->recordFile(QStringLiteral("/home/user/Documents/report.pdf"), m_delegate->config()->deviceName());
    // The image is encoded to PNG in memory because the store takes the encoded bytes together
    // with the size, not a QImage.
    QImage image(120, 80, QImage::Format_RGB32);
    image.fill(QColor(40, 140, 220));
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
    history->recordImage(png, QSizeF(120, 80), m_delegate->config()->deviceName());

    m_delegate->showPanel();
    QVERIFY(QTest::qWaitForWindowExposed(m_delegate->panelWindow()));
    m_delegate->panel()->selectTab(MenuTab::history);
    QTest::qWait(100);
    const QStringList headers = m_delegate->panel()->historyTab()->sectionHeaders();
    // "Pinned" is there because of the entry "keep me" left by clearHistoryShortcutKeepsPinned;
    // the entries recorded above fill "Recent".
    QCOMPARE(headers, QStringList({QStringLiteral("Pinned"), QStringLiteral("Recent")}));
    QVERIFY(m_delegate->panelWindow()->grab().save(folder + QStringLiteral("/panel-history.png")));
    QPalette dark = m_delegate->panelWindow()->palette();
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::PlaceholderText, QColor(0xee, 0xee, 0xee, 128));
    m_delegate->panelWindow()->setPalette(dark);
    QVERIFY(m_delegate->panelWindow()->grab().save(folder + QStringLiteral("/panel-history-dark.png")));
    // An empty palette drops the dark colours again, so the settings picture and the later tests
    // see the panel in its normal look.
    m_delegate->panelWindow()->setPalette(QPalette());
    m_delegate->panel()->selectTab(MenuTab::settings);
    QTest::qWait(100);
    QVERIFY(m_delegate->panelWindow()->grab().save(folder + QStringLiteral("/panel-settings.png")));
    QCOMPARE(m_delegate->panelWindow()->size(), QSize(380, 720));
    m_delegate->closePanel();
}

void AppShellTest::panelByScreenReader_data()
{
    QTest::addColumn<QString>("view");
    QTest::newRow("History with items") << "History with items";
    QTest::newRow("History searched") << "History searched";
    QTest::newRow("History empty") << "History empty";
    QTest::newRow("Sync") << "Sync";
    QTest::newRow("Settings") << "Settings";
}

// Each view of the real panel as a screen reader reads it and as Tab walks it.
void AppShellTest::panelByScreenReader()
{
    QFETCH(QString, view);
    HistoryStore* history = m_delegate->historyStore();
    if (view == u"History empty") {
        // This row expects the empty text, so nothing may remain, including the pinned entry of
        // the earlier tests. The other rows record two entries and must not show that text.
        history->clear();
    } else {
        history->recordText(QStringLiteral("walk one"), m_delegate->config()->deviceName());
        history->recordText(QStringLiteral("walk two"), m_delegate->config()->deviceName());
    }
    QLineEdit elsewhere;
    openPanelByKeyboard(elsewhere);
    PanelWindow* window = m_delegate->panelWindow();
    MenuPanel* panel = m_delegate->panel();
    panel->selectTab(view == u"Sync" ? MenuTab::sync : view == u"Settings" ? MenuTab::settings : MenuTab::history);
    // "walk" matches both entries recorded above, so the searched view still has rows. The field
    // is set in every row because the panel is the same object throughout.
    panel->historyTab()->searchField()->setText(view == u"History searched" ? QStringLiteral("walk") : QString());
    QCOMPARE(panel->historyTab()->isShowingEmptyText(), view == u"History empty");

    QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(window);
    QCOMPARE(frame->role(), QAccessible::Window);
    QCOMPARE(frame->text(QAccessible::Name), QStringLiteral("Trov"));
    // Both walks return a description of the first defect they find, or an empty string if there
    // is none, so the text itself becomes the failure message.
    const QString names = AccessibilityWalk::firstNameDefect(window);
    QVERIFY2(names.isEmpty(), qPrintable(names));
    const QString order = AccessibilityWalk::firstTabOrderDefect(window);
    QVERIFY2(order.isEmpty(), qPrintable(order));
    // The search text would otherwise still filter the list when the next test opens the panel.
    panel->historyTab()->searchField()->clear();
    m_delegate->closePanel();
}

void AppShellTest::panelTabsByKeyboard()
{
    QLineEdit elsewhere;
    openPanelByKeyboard(elsewhere);
    PanelWindow* window = m_delegate->panelWindow();
    MenuPanel* panel = m_delegate->panel();
    panel->selectTab(MenuTab::history);
    QTRY_VERIFY(panel->historyTab()->searchField()->hasFocus());
    // The tabs stand in the order History, Sync, Settings. Two steps forward reach Settings and
    // one step back reaches Sync, while Alt with a digit jumps straight to that position: 1 is
    // History, 3 is Settings.
    key(QStringLiteral("ctrl+Tab"));
    QTRY_COMPARE(panel->selectedTab(), MenuTab::sync);
    key(QStringLiteral("ctrl+Tab"));
    QTRY_COMPARE(panel->selectedTab(), MenuTab::settings);
    key(QStringLiteral("ctrl+shift+Tab"));
    QTRY_COMPARE(panel->selectedTab(), MenuTab::sync);
    key(QStringLiteral("alt+1"));
    QTRY_COMPARE(panel->selectedTab(), MenuTab::history);
    key(QStringLiteral("alt+3"));
    QTRY_COMPARE(panel->selectedTab(), MenuTab::settings);
    QVERIFY(panel->settingsTab()->isVisible());
    // The tab as a screen reader presses it.
    QAccessibleInterface* tabs = QAccessible::queryAccessibleInterface(panel->tabBar());
    QAccessibleInterface* historyTab = tabs->child(0);
    QCOMPARE(historyTab->text(QAccessible::Name), QStringLiteral("History"));
    // The first action the tab offers is taken as its press. The call runs in this process, so the
    // result can be compared without polling, unlike the keys above.
    historyTab->actionInterface()->doAction(historyTab->actionInterface()->actionNames().first());
    QCOMPARE(panel->selectedTab(), MenuTab::history);
    QVERIFY(panel->historyTab()->isVisible());
    QVERIFY(!panel->settingsTab()->isVisible());

    // Escape clears the search, then closes the panel.
    QTRY_VERIFY(panel->historyTab()->searchField()->hasFocus());
    type(QStringLiteral("abc"));
    QTRY_COMPARE(panel->historyTab()->searchField()->text(), QStringLiteral("abc"));
    // The first Escape finds text in the field and must only clear it; with the field empty, the
    // second one closes the panel.
    key(QStringLiteral("Escape"));
    QTRY_VERIFY(panel->historyTab()->searchField()->text().isEmpty());
    QVERIFY(window->isVisible());
    key(QStringLiteral("Escape"));
    QTRY_VERIFY(!window->isVisible());
}

// Open the panel, search, arrow to the second match, Enter, paste; then pin and delete a row
// with the keyboard alone.
// Closed, the panel gives up its native window and the images it was painted into; it opens again
// painted and with the keyboard focus, as before.
void AppShellTest::closedPanelHoldsNoWindow()
{
    m_delegate->showPanel();
    PanelWindow* window = m_delegate->panelWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(window->windowHandle());
    m_delegate->closePanel();
    // The native window is allowed to go a little after closePanel returns, so this is polled.
    // Once Qt has cleared the created flag, windowHandle is null as well.
    QTRY_VERIFY(!window->testAttribute(Qt::WA_WState_Created));
    QVERIFY(!window->windowHandle());

    QLineEdit from;
    openPanelByKeyboard(from);
    // Only the native window is given up. The PanelWindow object stays the same, so pointers to it
    // and its children remain valid while the panel is closed.
    QCOMPARE(m_delegate->panelWindow(), window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY(m_delegate->panel()->historyTab()->searchField()->hasFocus());
    const QImage shown = window->grab().toImage();
    // The grabbed image is in device pixels: at a pixel ratio of 2 it is twice the panel size in
    // each direction.
    QCOMPARE(shown.size(), MenuPanel::panelSize * window->devicePixelRatio());
    m_delegate->closePanel();
    QTRY_VERIFY(!window->windowHandle());
}

void AppShellTest::keyboardOnlySearchPastePinDelete()
{
    HistoryStore* history = m_delegate->historyStore();
    const QString device = m_delegate->config()->deviceName();
    history->recordText(QStringLiteral("kiwi one"), device);
    history->recordText(QStringLiteral("apple"), device);
    history->recordText(QStringLiteral("kiwi two"), device);
    history->recordText(QStringLiteral("kiwi three"), device);
    QLineEdit target;
    target.setWindowTitle(QStringLiteral("paste target"));
    target.resize(300, 40);
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    target.activateWindow();
    QTRY_VERIFY(target.hasFocus());

    openPanelByKeyboard(target);
    HistoryTab* tab = m_delegate->panel()->historyTab();
    QTRY_VERIFY(tab->searchField()->hasFocus());
    type(QStringLiteral("kiwi"));
    QTRY_COMPARE(tab->searchField()->text(), QStringLiteral("kiwi"));
    // The newest comes first, so the matches are "kiwi three", "kiwi two" and "kiwi one"; "apple"
    // is filtered out.
    QCOMPARE(tab->model()->itemIndexes().size(), 3);
    // The first Down goes from the search field to the first match and the second one to the next,
    // index 1 of the matches, which is "kiwi two".
    key(QStringLiteral("Down"));
    key(QStringLiteral("Down"));
    QTRY_COMPARE(tab->list()->currentIndex(), tab->model()->itemIndexes().at(1));
    QCOMPARE(tab->model()->item(tab->list()->currentIndex().row()).text, QStringLiteral("kiwi two"));
    key(QStringLiteral("Return"));
    QTRY_VERIFY(!m_delegate->isPanelShown());
    QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kiwi two"));
    // Return closes the panel and puts the text on the clipboard; the test then pastes it itself
    // with Ctrl+V.
    target.activateWindow();
    QTRY_VERIFY(target.hasFocus());
    key(QStringLiteral("ctrl+v"));
    QTRY_COMPARE(target.text(), QStringLiteral("kiwi two"));

    // The copy moved "kiwi two" to the top; the second match is now "kiwi three".
    QTRY_COMPARE(history->items().first().text, QStringLiteral("kiwi two"));
    openPanelByKeyboard(target);
    QTRY_VERIFY(tab->searchField()->hasFocus());
    // Selecting everything first makes the typed word replace any text still in the field instead
    // of adding to it.
    tab->searchField()->selectAll();
    type(QStringLiteral("kiwi"));
    QTRY_COMPARE(tab->searchField()->text(), QStringLiteral("kiwi"));
    key(QStringLiteral("Down"));
    key(QStringLiteral("Down"));
    QTRY_COMPARE(tab->list()->currentIndex(), tab->model()->itemIndexes().at(1));
    const HistoryItem chosen = tab->model()->item(tab->list()->currentIndex().row());
    QCOMPARE(chosen.text, QStringLiteral("kiwi three"));
    // Looks an entry up in the saved file by id and returns an empty object if it is not there.
    // Each call reads the file again, so it can be polled while a change is being written.
    const auto saved = [this](const QUuid& id) {
        for (const QJsonValue& value : savedHistory()) {
            if (QUuid(value.toObject()[QStringLiteral("id")].toString()) == id) return value.toObject();
        }
        return QJsonObject();
    };
    QVERIFY(!saved(chosen.id).isEmpty());
    QVERIFY(!saved(chosen.id)[QStringLiteral("isPinned")].toBool());

    key(QStringLiteral("shift+F10"));
    QTRY_VERIFY(tab->list()->rowMenu()->isVisible());
    QCOMPARE(tab->list()->rowMenu()->actions().first()->text(), QStringLiteral("Pin"));
    // The menu opens with no entry chosen: Down moves to the first one, "Pin", and Return triggers
    // it.
    key(QStringLiteral("Down"));
    key(QStringLiteral("Return"));
    QTRY_VERIFY(saved(chosen.id)[QStringLiteral("isPinned")].toBool());
    QTRY_VERIFY(!tab->list()->rowMenu()->isVisible());
    QVERIFY(m_delegate->isPanelShown());

    // Pinning moves the row to another section, but the selection must follow the entry; otherwise
    // Delete below would remove a different one.
    QCOMPARE(tab->model()->item(tab->list()->currentIndex().row()).id, chosen.id);
    key(QStringLiteral("Delete"));
    QTRY_VERIFY(saved(chosen.id).isEmpty());
    // Rules out that Delete emptied the whole history instead of removing one row.
    QVERIFY(!savedHistory().isEmpty());
    m_delegate->closePanel();
}

void AppShellTest::urlForwarding()
{
    // Set before listen, so that the socket is created below the test's home and cannot meet an
    // instance of the user's session.
    qputenv("XDG_RUNTIME_DIR", (m_home->path() + QStringLiteral("/runtime")).toUtf8());
    SingleInstance instance;
    QVERIFY(instance.listen());
    // 0x0077 covers the group bits (0x0070) and the bits for others (0x0007) of Qt's permission
    // flags. A directory open to its owner alone reads 0x7700, and 0x7700 & 0x0077 is 0, as
    // required.
    QCOMPARE(QFileInfo(QFileInfo(SingleInstance::socketPath()).path()).permissions() & 0x0077,
             QFileDevice::Permissions());
    QSignalSpy received(&instance, &SingleInstance::argumentsReceived);
    // Four arguments are sent and three arrive: the one with a line break is dropped, and the one
    // after it still gets through, in order.
    const QStringList sent{QStringLiteral("--paste-menu"), QStringLiteral("quorrel://pair?v=2&k=abc"),
                           QStringLiteral("two\nlines"), QStringLiteral("quorrel://other")};
    QVERIFY(SingleInstance::forwardToRunningInstance(sent));
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toStringList(),
             QStringList({QStringLiteral("--paste-menu"), QStringLiteral("quorrel://pair?v=2&k=abc"),
                          QStringLiteral("quorrel://other")}));
}

void AppShellTest::urlKinds_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("kind");
    QTest::newRow("auth") << "quorrel://auth-callback#access_token=x"
                          << "auth";
    // A pairing link counts as one only with a key of the right length: 43 letters are accepted
    // here, while the four letters in the next row make it "other".
    QTest::newRow("pair") << "quorrel://pair?v=2&k=" + QString(43, u'A') << "pair";
    QTest::newRow("pair with a short key") << "quorrel://pair?v=2&k=AAAA"
                                           << "other";
    QTest::newRow("pair without key") << "quorrel://pair?v=2"
                                      << "other";
    QTest::newRow("other") << "quorrel://settings"
                           << "other";
}

void AppShellTest::urlKinds()
{
    QFETCH(QString, url);
    QFETCH(QString, kind);
    QCOMPARE(AppDelegate::urlKind(QUrl(url)), kind);
}

// The class with Q_OBJECT is defined in this .cpp file, so its moc output has to be included after
// it.
QTEST_MAIN(AppShellTest)
#include "tst_appshell.moc"
