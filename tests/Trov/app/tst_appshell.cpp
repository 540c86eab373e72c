#include "settings/Config.h"
#include "history/HistoryStore.h"
#include "TestHome.h"
#include "app/AppDelegate.h"
#include "app/PanelWindow.h"
#include "app/StatusItem.h"
#include "clipboard/ClipboardManager.h"
#include "paste/HistoryMenuController.h"
#include "platform/SingleInstance.h"
#include "shortcuts/HotKeyRegistry.h"
#include "ui/HistoryTab.h"
#include "ui/MenuPanel.h"
#include "ui/ShortcutRecorderButton.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QMimeData>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtTest>

// The whole shell on the test session's X server with its tray host: global shortcuts pressed
// with xdotool, the paste menu, direct paste into a window, the recorder, the tray icon.
class AppShellTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void defaultShortcutOnly();
    void pasteMenuShortcutPastesPick();
    void recorderStoresOptionCommandK();
    void clearHistoryShortcutKeepsPinned();
    void plainPasteKeepsOnlyText();
    void trayFlashes();
    void screenshots();
    void urlForwarding();
    void urlKinds_data();
    void urlKinds();

private:
    static void key(const QString& combination);

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<AppDelegate> m_delegate;
};

void AppShellTest::key(const QString& combination)
{
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), combination}), 0);
}

void AppShellTest::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs the X server of the test session");
    m_home = std::make_unique<TestHome>();
    // The tray host of the test session may still be starting.
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    m_delegate = std::make_unique<AppDelegate>();
    m_delegate->applicationDidFinishLaunching();
}

void AppShellTest::cleanupTestCase()
{
    m_delegate.reset();
    m_home.reset();
}

void AppShellTest::defaultShortcutOnly()
{
    HotKeyRegistry* hotKeys = m_delegate->hotKeys();
    QVERIFY(hotKeys->isRegistered(HotKeyAction::pasteMenu));
    QVERIFY(!hotKeys->isRegistered(HotKeyAction::showMain));
    QVERIFY(!hotKeys->isRegistered(HotKeyAction::clearHistory));
    QVERIFY(!hotKeys->isRegistered(HotKeyAction::plainPaste));
}

void AppShellTest::pasteMenuShortcutPastesPick()
{
    HistoryStore* history = m_delegate->historyStore();
    history->recordText(QStringLiteral("alpha"), m_delegate->config()->deviceName());
    history->recordText(QStringLiteral("beta"), m_delegate->config()->deviceName());

    QLineEdit target;
    target.setWindowTitle(QStringLiteral("paste target"));
    target.resize(300, 40);
    target.show();
    QVERIFY(QTest::qWaitForWindowExposed(&target));
    target.activateWindow();
    QTRY_VERIFY(target.hasFocus());

    QSignalSpy shown(m_delegate->historyMenu(), &HistoryMenuController::menuShown);
    key(QStringLiteral("shift+super+v"));
    QTRY_COMPARE(shown.count(), 1);
    QTRY_VERIFY(QApplication::activePopupWidget());
    key(QStringLiteral("2"));
    QTRY_COMPARE(target.text(), QStringLiteral("alpha"));
    QVERIFY(!m_delegate->historyMenu()->isShowing());
    // The pick went through the clipboard and is captured again like any copy.
    QTRY_COMPARE(history->items().first().text, QStringLiteral("alpha"));
}

void AppShellTest::recorderStoresOptionCommandK()
{
    m_delegate->showPopover();
    PanelWindow* window = m_delegate->panelWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    m_delegate->panel()->selectTab(MenuTab::settings);
    auto* recorder = window->findChild<ShortcutRecorderButton*>(QStringLiteral("clearHistory"));
    QVERIFY(recorder);
    QCOMPARE(recorder->text(), QStringLiteral("Record…"));
    window->activateWindow();
    QTRY_VERIFY(window->isActiveWindow());
    recorder->click();
    QCOMPARE(recorder->text(), QStringLiteral("Click to record"));

    key(QStringLiteral("shift+k")); // Shift alone never makes a shortcut
    QTest::qWait(200);
    QCOMPARE(recorder->text(), QStringLiteral("Click to record"));
    key(QStringLiteral("super+alt+k"));
    QTRY_COMPARE(recorder->text(), QStringLiteral("Alt+Super+K"));
    QCOMPARE(m_delegate->config()->hotKeyBinding(HotKeyAction::clearHistory), HotKeyBinding({40, 0x900}));
    QVERIFY(m_delegate->hotKeys()->isRegistered(HotKeyAction::clearHistory));
    // as written to config.json
    QCOMPARE(Config(m_home->configFile()).hotKeyBinding(HotKeyAction::clearHistory), HotKeyBinding({40, 0x900}));
}

void AppShellTest::clearHistoryShortcutKeepsPinned()
{
    HistoryStore* history = m_delegate->historyStore();
    history->recordText(QStringLiteral("keep me"), m_delegate->config()->deviceName());
    history->setItems(togglingPinned(history->items().first().id, history->items()));
    history->persist();
    history->recordText(QStringLiteral("drop me"), m_delegate->config()->deviceName());
    QVERIFY(history->items().size() >= 3);

    key(QStringLiteral("super+alt+k"));
    QTRY_COMPARE(history->items().size(), 1);
    QCOMPARE(history->items().first().text, QStringLiteral("keep me"));
    QCOMPARE(m_delegate->clipboardManager()->statusMessage(), QStringLiteral("History cleared"));
}

void AppShellTest::plainPasteKeepsOnlyText()
{
    m_delegate->config()->setHotKeyBinding(HotKeyAction::plainPaste, 35, 0x1800); // Ctrl+Alt+P
    QVERIFY(m_delegate->hotKeys()->isRegistered(HotKeyAction::plainPaste));

    QProcess offer;
    offer.start(QStringLiteral(CLIPBOARD_OFFER),
                {QStringLiteral("text/plain=styled words"), QStringLiteral("text/html=<b>styled</b> words")});
    QVERIFY(offer.waitForStarted());
    QVERIFY(offer.waitForReadyRead(10000));
    HistoryStore* history = m_delegate->historyStore();
    QTRY_COMPARE(pinnedPartition(history->items()).recent.value(0).text, QStringLiteral("styled words"));
    const qsizetype count = history->items().size();

    m_delegate->closePopover();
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
    QVERIFY(!data->formats().contains(QStringLiteral("text/html")));
    QTest::qWait(700); // more than one poll: the plain copy is not a new history entry
    QCOMPARE(history->items().size(), count);
    offer.closeWriteChannel();
    QVERIFY(offer.waitForFinished());
}

void AppShellTest::trayFlashes()
{
    StatusItem* item = m_delegate->statusItem();
    QTRY_VERIFY(item->isVisible());
    QCOMPARE(item->symbol(), QStringLiteral("doc.on.clipboard"));
    QCOMPARE(item->tint(), std::optional<QColor>(QColor(0xff, 0x45, 0x3a))); // sync on, not connected

    m_delegate->clipboardManager()->setLastEvent({ClipboardEventKind::sent, QDateTime::currentDateTimeUtc()});
    QCOMPARE(item->symbol(), QStringLiteral("arrow.up.doc.on.clipboard"));
    QTest::qWait(1000);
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

    m_delegate->config()->setStatusIconName(QStringLiteral("paperclip"));
    QCOMPARE(item->symbol(), QStringLiteral("paperclip"));
}

void AppShellTest::screenshots()
{
    const QString folder = QStringLiteral(TROV_BINARY_DIR) + QStringLiteral("/screenshots");
    QVERIFY(QDir().mkpath(folder));
    HistoryStore* history = m_delegate->historyStore();
    history->recordText(QStringLiteral("https://example.org/a/very/long/address/that/does/not/fit/in/one/row"), m_delegate->config()->deviceName());
    history->recordText(QStringLiteral("Meeting notes:\nbring the slides"), QStringLiteral("Work"));
    history->recordFile(QStringLiteral("/home/user/Documents/report.pdf"), m_delegate->config()->deviceName());
    QImage image(120, 80, QImage::Format_RGB32);
    image.fill(QColor(40, 140, 220));
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
    history->recordImage(png, QSizeF(120, 80), m_delegate->config()->deviceName());

    m_delegate->showPopover();
    QVERIFY(QTest::qWaitForWindowExposed(m_delegate->panelWindow()));
    m_delegate->panel()->selectTab(MenuTab::history);
    QTest::qWait(100);
    const QStringList headers = m_delegate->panel()->historyTab()->sectionHeaders();
    QCOMPARE(headers, QStringList({QStringLiteral("Pinned"), QStringLiteral("Recent")}));
    QVERIFY(m_delegate->panelWindow()->grab().save(folder + QStringLiteral("/panel-history.png")));
    m_delegate->panel()->selectTab(MenuTab::settings);
    QTest::qWait(100);
    QVERIFY(m_delegate->panelWindow()->grab().save(folder + QStringLiteral("/panel-settings.png")));
    QCOMPARE(m_delegate->panelWindow()->size(), QSize(380, 720));
    m_delegate->closePopover();
}

void AppShellTest::urlForwarding()
{
    qputenv("XDG_RUNTIME_DIR", (m_home->path() + QStringLiteral("/runtime")).toUtf8());
    SingleInstance instance;
    QVERIFY(instance.listen());
    QCOMPARE(QFileInfo(QFileInfo(SingleInstance::socketPath()).path()).permissions() & 0x0077, QFileDevice::Permissions());
    QSignalSpy received(&instance, &SingleInstance::argumentsReceived);
    const QStringList sent{QStringLiteral("--paste-menu"), QStringLiteral("quorrel://pair?v=2&k=abc"),
                           QStringLiteral("two\nlines"), QStringLiteral("quorrel://other")};
    QVERIFY(SingleInstance::forwardToRunningInstance(sent));
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().first().toStringList(),
             QStringList({QStringLiteral("--paste-menu"), QStringLiteral("quorrel://pair?v=2&k=abc"), QStringLiteral("quorrel://other")}));
}

void AppShellTest::urlKinds_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("kind");
    QTest::newRow("auth") << "quorrel://auth-callback#access_token=x" << "auth";
    QTest::newRow("pair") << "quorrel://pair?v=2&k=" + QString(43, u'A') << "pair";
    QTest::newRow("pair with a short key") << "quorrel://pair?v=2&k=AAAA" << "other";
    QTest::newRow("pair without key") << "quorrel://pair?v=2" << "other";
    QTest::newRow("other") << "quorrel://settings" << "other";
}

void AppShellTest::urlKinds()
{
    QFETCH(QString, url);
    QFETCH(QString, kind);
    QCOMPARE(AppDelegate::urlKind(QUrl(url)), kind);
}

QTEST_MAIN(AppShellTest)
#include "tst_appshell.moc"
