/*
 * Drives the sync tab, the pairing window and the diagnostics notice as real widgets against a
 * local test server, and checks their texts, enabled states, colours, accessibility and tab order.
 * Three devices signed in to one account are set up once and shared by the tests: one holds the
 * account's key, one a different key, one none. A test brings devices into a state by starting
 * their managers, then builds the tab on one of them and inspects it. After each test or data row
 * the tab and the managers are dropped while sign-ins and keys stay, so a device must be started
 * again before its manager is used.
 */
#include "AccessibilityWalk.h"
#include "AccountTestSupport.h"
#include "SyncDevice.h"

#include "account/AuthService.h"
#include "clipboard/ClipboardManager.h"
#include "diag/DiagEngine.h"
#include "history/HistoryStore.h"
#include "platform/ActiveWindow.h"
#include "platform/Clipboard.h"
#include "settings/Config.h"
#include "settings/UserDefaults.h"
#include "sync/PairingFlows.h"
#include "ui/sync/DevicesSection.h"
#include "ui/sync/DisclosureButton.h"
#include "ui/sync/DiagnosticsNotice.h"
#include "ui/sync/PairDeviceWindow.h"
#include "ui/sync/SignInView.h"
#include "ui/sync/SyncStyle.h"
#include "ui/sync/SyncTab.h"

#include "QuorrelCore/SyncKeyStoring.h"
#include "TrovCore/E2ECrypto.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

using namespace BackendTestSupport;
using namespace std::chrono_literals;

namespace {

// The general poll is set to an hour so that it does not fire during a test. The short backoff
// keeps retries within the time the QTRY checks wait. The link poll is left to the caller, because
// some tests need it to run.
SyncTimings timings(std::chrono::milliseconds linkPoll)
{
    SyncTimings t;
    t.pollInterval = 1h;
    t.linkPollInterval = linkPoll;
    t.backoffUnit = 20ms;
    t.connectTimeout = 3s;
    return t;
}

struct Device : SyncDevice {
    using SyncDevice::SyncDevice;

    // The default of one hour in effect switches link polling off. Tests that need a link request
    // to be noticed pass 150ms instead. The manager is dropped in cleanup(), so this runs again in
    // each test that uses it.
    void start(std::chrono::milliseconds linkPoll = 1h) { SyncDevice::start(timings(linkPoll)); }

    // Builds the link from the stored key alone, so it works without a started manager. The result
    // is empty when loading gives nothing or when no key is stored, which the outer and the inner
    // check cover in that order.
    QString pairingLink()
    {
        const auto stored = wait(syncKeys.load());
        return stored && stored->has_value() ? E2ECrypto::pairingURL((*stored)->view())->toString() : QString();
    }
};

// A visible label or button showing exactly `text` inside `root`.
QWidget* shownText(QWidget* root, const QString& text)
{
    // The search covers all descendants but not `root` itself, and the first match wins.
    // isVisible() is false for a child of a hidden parent, so texts on a page that is not showing
    // do not count.
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->text() == text) return widget;
        // Buttons treat a single & as a shortcut marker, so a literal one is stored doubled:
        // "Images && files" on the button matches "Images & files" in a test row. Labels are
        // compared unchanged.
        if (auto* button = qobject_cast<QAbstractButton*>(widget);
            button && QString(button->text()).replace(QStringLiteral("&&"), QStringLiteral("&")) == text)
            return widget;
    }
    return nullptr;
}

QString screenshotPath(const QString& name)
{
    // mkpath() also succeeds when the directory already exists, so this can run before every
    // picture.
    QDir().mkpath(QStringLiteral(TROV_BINARY_DIR "/screenshots"));
    return QStringLiteral(TROV_BINARY_DIR "/screenshots/") + name + QStringLiteral(".png");
}

// The widget at 100 % and at 200 %.
void saveScreenshots(QWidget* widget, const QString& name)
{
    // Rows added to a shown layout appear through a queued call, and the layout follows them in
    // another: let both run, as they do before the screen is painted.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    // A failed QVERIFY leaves only this helper. The calling test is marked as failed but carries
    // on with its next line.
    QVERIFY(widget->grab().save(screenshotPath(name)));
    // Twice the pixels with a device pixel ratio of 2 keeps the logical size: a tab of 380 x 690
    // is drawn into 760 x 1380 pixels. The ratio has to be set before render(), or the widget
    // would fill just the top left quarter. A new QImage has undefined contents, hence the fill.
    QImage doubled(widget->size() * 2, QImage::Format_ARGB32_Premultiplied);
    doubled.setDevicePixelRatio(2);
    doubled.fill(widget->palette().color(QPalette::Window));
    widget->render(&doubled);
    QVERIFY(doubled.save(screenshotPath(name + QStringLiteral("@2x"))));
}

// setColor() without a colour group sets the role for active, inactive and disabled widgets alike,
// so disabled text gets the same light colour as enabled text here.
QPalette darkPalette()
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xd8));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x55));
    return dark;
}

} // namespace

class SyncUiTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void syncTabFollowsState_data();
    void syncTabFollowsState();
    void signInThroughTheMailedLink();
    void deletionFailureShowsTheAccountPage();
    void pairDeviceWindowShowsTheLinkAsQR();
    void diagnosticsNotice();
    void darkPalette_();

private:
    bool signIn(AuthService& auth, const QString& email);
    QString openedLink(const QString& email);
    void checkAccessibilityAndTabOrder(QWidget* root);
    std::unique_ptr<SyncTab> makeTab(Device& device);

    // Members are destroyed in reverse order, so the server declared first outlives the devices,
    // and the tab declared after the devices goes before them.
    TrovServerFixture m_server;
    std::unique_ptr<DiagEngine> m_diag;
    QTemporaryDir m_diagHome;
    const QString m_email = QStringLiteral("sync.ui@example.test");
    std::unique_ptr<Device> m_a; // holds the account's key
    std::unique_ptr<Device> m_b; // a different key
    std::unique_ptr<Device> m_c; // no key
    // A device for one test, used where the shared ones would be in the wrong state or would be
    // damaged by the test. cleanup() destroys it.
    std::unique_ptr<Device> m_other;
    std::unique_ptr<SyncTab> m_tab;
    int m_qrRequests = 0;
};

void SyncUiTest::initTestCase()
{
    QVERIFY(m_server.start({QStringLiteral("--test-hooks")}));
    // Set before the engine and the devices are created, so that code reading the variable at
    // construction already finds the test server.
    qputenv("TROV_SERVICE_URL", m_server.serviceUrl().toUtf8());
    DiagEngine::Settings settings;
    settings.spoolDirectory = m_diagHome.path() + QStringLiteral("/diag");
    settings.defaultsFile = m_diagHome.path() + QStringLiteral("/defaults.json");
    settings.endpoint = QUrl(m_server.serviceUrl() + QStringLiteral("/api/diag"));
    m_diag = std::make_unique<DiagEngine>(settings);
    m_diag->start(true, false, QStringLiteral("Desk A"));

    m_a = std::make_unique<Device>(QStringLiteral("Desk A"), m_server);
    m_b = std::make_unique<Device>(QStringLiteral("Laptop B"), m_server);
    m_c = std::make_unique<Device>(QStringLiteral("Tablet C"), m_server);
    // The same address for all three makes them devices of one account, which the waiting, request
    // and rejection rows depend on.
    for (Device* device : {m_a.get(), m_b.get(), m_c.get()}) QVERIFY(signIn(device->auth, m_email));
    m_a->start();
    // Creating the key goes through the manager, so this device has to be started first. The
    // second device gets a freshly generated key written straight into its store, which therefore
    // differs from the account's key. The third is left without one.
    QVERIFY(wait(m_a->manager->pairing().createSyncKey()));
    QVERIFY(wait(m_b->syncKeys.save(E2ECrypto::generateSyncKey().view())));
}

// Runs after every test function and after every data row, also when a check failed halfway, so it
// must cope with devices that were never started or never created.
void SyncUiTest::cleanup()
{
    // The tab was built on references to a device's manager and sign-in service, so it has to go
    // before either of them.
    m_tab.reset();
    for (Device* device : {m_a.get(), m_b.get(), m_c.get(), m_other.get()}) {
        if (!device) continue;
        // The "deleting" row ends while its request is still running. Waiting here keeps the
        // device from being torn down in the middle of it.
        QTRY_VERIFY(!device->auth.isDeletingAccount());
        device->manager.reset();
        // The "sync off" row changes the setting of a shared device, which would carry over into
        // later rows. It is set back once the manager is gone, so no running manager reacts to the
        // change.
        device->config.setSyncEnabled(true);
    }
    m_other.reset();
}

// Dereferences the device's manager, so the device must have been started. The tab keeps working
// on that device, and callers store the result in m_tab so that cleanup() can destroy it in the
// right order.
std::unique_ptr<SyncTab> SyncUiTest::makeTab(Device& device)
{
    auto tab = std::make_unique<SyncTab>(*device.manager, device.auth, *m_diag, [this] { ++m_qrRequests; });
    tab->resize(380, 690);
    tab->show();
    // Just a warning, because QVERIFY contains a plain return and cannot be used in a function
    // that returns a value.
    if (!QTest::qWaitForWindowExposed(tab.get())) qWarning("the tab was not exposed");
    return tab;
}

// `state` picks the setup branch in syncTabFollowsState() and also names the screenshots, so each
// value needs a branch there unless the plain shared device will do. Values are streamed in column
// order. An empty list means that nothing of that kind is checked.
void SyncUiTest::syncTabFollowsState_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("hidden");
    QTest::addColumn<QStringList>("enabled");
    QTest::addColumn<QStringList>("disabled");
    // empty: no status row; "manager": the manager's own status message, not "Clipboard linked"
    QTest::addColumn<QString>("status");
    // Held as an int and cast back to SyncStyle::Tint when compared. Rows with an empty status
    // never read it, so their 0 carries no meaning.
    QTest::addColumn<int>("tint");

    // Texts common to the signed-in rows. The "deleting" row leaves them out because the caption
    // "Delete Account…" changes there. The account's address is not listed, as the test adds it at
    // run time.
    const QStringList account{
        QStringLiteral("ACCOUNT"),         QStringLiteral("Sign out"),
        QStringLiteral("Delete Account…"), QStringLiteral("Permanently deletes your account and synced data."),
        QStringLiteral("PRIVACY"),         QStringLiteral("Send diagnostic logs")};
    // Expected to be absent while the computer waits for Allow, where `waitingHint` is shown in
    // its place.
    const QString joinHint =
        QStringLiteral("On the computer that already syncs with your phone, choose Link a device, copy the "
                       "link, and paste it here.");
    const QString waitingHint =
        QStringLiteral("This computer is signed in. On a computer that already syncs, open Trov and tap "
                       "Allow next to this computer. You don't send a link.");

    // The email form is still folded up here, so "Continue with email" is visible while the button
    // that sends the link is not.
    QTest::newRow("signed out")
        << QStringLiteral("signed out")
        << QStringList{QStringLiteral("Sign in to Trov"), QStringLiteral("Sync your clipboard across your devices."),
                       QStringLiteral("Sign in with Google"), QStringLiteral("Continue with email")}
        << QStringList{QStringLiteral("Email me a sign-in link"), QStringLiteral("SYNC"), QStringLiteral("Sign out")}
        << QStringList{QStringLiteral("Sign in with Google"), QStringLiteral("Continue with email")} << QStringList{}
        << QString() << 0;
    // This account has no other device, so starting a key of its own must be offered. The pairing
    // button stays disabled because no link has been pasted yet.
    QTest::newRow("signed in without key")
        << QStringLiteral("no key")
        << account
            + QStringList{QStringLiteral("SYNC"),
                          QStringLiteral("Needs pairing"),
                          QStringLiteral("YOUR DEVICES"),
                          QStringLiteral("This computer"),
                          QStringLiteral("Not linked yet. The devices below are only signed in."),
                          QStringLiteral("Use this pairing link"),
                          QStringLiteral("This is my first device"),
                          QStringLiteral("WHAT THIS COMPUTER SYNCS"),
                          QStringLiteral("Text"),
                          QStringLiteral("Images & files"),
                          QStringLiteral("Encrypt synced data"),
                          QStringLiteral("Reset Pairing")}
        << QStringList{QStringLiteral("Link a device"), QStringLiteral("Waiting for you"),
                       QStringLiteral("No other devices yet")}
        << QStringList{QStringLiteral("This is my first device"), QStringLiteral("Send logs now")}
        << QStringList{QStringLiteral("Use this pairing link")}
        << QStringLiteral("Waiting for another device to allow this computer") << int(SyncStyle::Tint::orange);
    // Switched off and on again before linking, then back to the tab: the switch follows the setting.
    QTest::newRow("switched back on without key")
        << QStringLiteral("switched back on")
        << account
            + QStringList{QStringLiteral("SYNC"), QStringLiteral("Needs pairing"), QStringLiteral("YOUR DEVICES"),
                          QStringLiteral("Use this pairing link"), QStringLiteral("WHAT THIS COMPUTER SYNCS")}
        << QStringList{QStringLiteral("Link a device"),
                       QStringLiteral("Off — Trov is a local clipboard manager on this computer only.")}
        << QStringList{} << QStringList{QStringLiteral("Use this pairing link")}
        << QStringLiteral("Waiting for another device to allow this computer") << int(SyncStyle::Tint::orange);
    // In contrast to the row without a key, another device of this account already holds one.
    // Declaring this computer the first device must therefore not be offered.
    QTest::newRow("waiting for allow") << QStringLiteral("waiting")
                                       << account
            + QStringList{QStringLiteral("Needs pairing"), waitingHint, QStringLiteral("Verification code"),
                          QStringLiteral("Or, if Allow isn't there, paste the link from the computer that already syncs.")}
                                       << QStringList{QStringLiteral("This is my first device"),
                                                      QStringLiteral("Link a device"), joinHint}
                                       << QStringList{} << QStringList{QStringLiteral("Use this pairing link")}
                                       << QStringLiteral("Waiting for another device to allow this computer")
                                       << int(SyncStyle::Tint::orange);
    // The other side of the waiting state: the device with the key lists the one that asks. The
    // hints for a computer without a key must be gone.
    QTest::newRow("keyed with requests") << QStringLiteral("requests")
                                         << account
            + QStringList{QStringLiteral("Waiting for you"),
                          QStringLiteral("Tablet C"),
                          QStringLiteral("Allow"),
                          QStringLiteral("They already signed in. Allow sends the clipboard key to that device."),
                          QStringLiteral("Link a device"),
                          QStringLiteral("For a phone, this shows a code to scan in the Trov app. A new computer "
                                         "only needs Allow on one that already syncs."),
                          QStringLiteral("Reset Pairing")}
                                         << QStringList{QStringLiteral("Needs pairing"),
                                                        QStringLiteral("Use this pairing link"), waitingHint}
                                         << QStringList{QStringLiteral("Allow"), QStringLiteral("Link a device")}
                                         << QStringList{} << QStringLiteral("Clipboard linked")
                                         << int(SyncStyle::Tint::green);
    // "Clipboard linked" still has to appear somewhere in the tab, while the status text itself
    // must say something else, in orange. The pairing button is back so that the right link can be
    // pasted.
    QTest::newRow("key rejected") << QStringLiteral("rejected")
                                  << account
            + QStringList{QStringLiteral("Use this pairing link"), QStringLiteral("Clipboard linked")}
                                  << QStringList{QStringLiteral("Needs pairing"), QStringLiteral("Link a device"),
                                                 QStringLiteral("This is my first device")}
                                  << QStringList{} << QStringList{} << QStringLiteral("manager")
                                  << int(SyncStyle::Tint::orange);
    // Both account buttons are locked while the deletion runs, and the delete button changes its
    // caption. The clipboard still counts as linked until the deletion has gone through.
    QTest::newRow("deleting account") << QStringLiteral("deleting")
                                      << QStringList{QStringLiteral("Deleting Account…"), QStringLiteral("Sign out")}
                                      << QStringList{QStringLiteral("Delete Account…")} << QStringList{}
                                      << QStringList{QStringLiteral("Deleting Account…"), QStringLiteral("Sign out")}
                                      << QStringLiteral("Clipboard linked") << int(SyncStyle::Tint::green);
    // Switching sync off hides the pairing and device parts but leaves the account usable, so
    // signing out must still be possible.
    QTest::newRow("sync off") << QStringLiteral("sync off")
                              << account
            + QStringList{QStringLiteral("Off — Trov is a local clipboard manager on this computer only.")}
                              << QStringList{QStringLiteral("YOUR DEVICES"), QStringLiteral("WHAT THIS COMPUTER SYNCS"),
                                             QStringLiteral("Encrypt synced data"), QStringLiteral("Reset Pairing"),
                                             QStringLiteral("Needs pairing")}
                              << QStringList{QStringLiteral("Sign out")} << QStringList{} << QString() << 0;
}

// The state is reached first and the tab is built afterwards, so the tab has to read the current
// state when it is created. The "deleting" and "switched back on" rows are the exceptions: they go
// on by clicking in the finished tab.
void SyncUiTest::syncTabFollowsState()
{
    QFETCH(QString, state);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, hidden);
    QFETCH(QStringList, enabled);
    QFETCH(QStringList, disabled);
    QFETCH(QString, status);
    QFETCH(int, tint);

    // Used as it is by the "requests" and "sync off" rows. The other branches point it elsewhere.
    Device* device = m_a.get();
    if (state == QStringLiteral("signed out")) {
        m_other = std::make_unique<Device>(QStringLiteral("New E"), m_server);
        device = m_other.get();
        device->start();
    } else if (state == QStringLiteral("no key")) {
        // An account of its own is needed. On the shared account, where a key exists, this device
        // would be waiting for Allow instead.
        m_other = std::make_unique<Device>(QStringLiteral("First D"), m_server);
        device = m_other.get();
        QVERIFY(signIn(device->auth, QStringLiteral("first.device@example.test")));
        device->start();
    } else if (state == QStringLiteral("switched back on")) {
        m_other = std::make_unique<Device>(QStringLiteral("Switch H"), m_server);
        device = m_other.get();
        QVERIFY(signIn(device->auth, QStringLiteral("switch.back@example.test")));
        device->start();
    } else if (state == QStringLiteral("waiting")) {
        // Nobody clicks Allow on the keyed device, so the other one stays in the waiting state for
        // the whole row.
        m_a->start();
        device = m_c.get();
        device->start(150ms);
        QTRY_VERIFY(device->manager->waitingForAllow());
        // The code is known only at run time. It is added to the local copy that QFETCH made, so
        // the table is not changed.
        shown << device->manager->waitingVerificationCode();
    } else if (state == QStringLiteral("requests")) {
        // The request must exist before the keyed device looks for it, so the asking device is
        // started and waited for first. Both poll quickly.
        m_c->start(150ms);
        QTRY_VERIFY(m_c->manager->waitingForAllow());
        m_a->start(150ms);
        QTRY_COMPARE(m_a->manager->linkRequests().size(), 1);
        QTRY_VERIFY(m_a->manager->isConnected());
        // The keyed device's tab must show the same code that the waiting device displays, so that
        // a user can compare them.
        shown << m_c->manager->waitingVerificationCode();
    } else if (state == QStringLiteral("rejected")) {
        m_a->start();
        m_b->start();
        // Both sides must be connected before anything is copied. The text is then sealed with the
        // account's key, which the second device cannot open with its own, and that makes it
        // report the rejected key.
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        m_a->clipboard.copy(QStringLiteral("sealed with the account's key"));
        QTRY_VERIFY(m_b->manager->syncKeyRejected());
        device = m_b.get();
    } else if (state == QStringLiteral("deleting")) {
        // Uses a separate account, since a deletion on the shared one would affect all later
        // tests. It gets a key as well, because the row expects the linked status.
        m_other = std::make_unique<Device>(QStringLiteral("Leaving F"), m_server);
        device = m_other.get();
        QVERIFY(signIn(device->auth, QStringLiteral("leaving@example.test")));
        device->start();
        QVERIFY(wait(device->manager->pairing().createSyncKey()));
        QTRY_VERIFY(device->manager->isConnected());
        // Armed before the click, so that the deletion runs into it and is still in progress while
        // the checks below look at the tab.
        QVERIFY(fault(m_server, QStringLiteral("/api/delete-account"), 500, 3000));
    } else if (state == QStringLiteral("sync off")) {
        m_a->start();
        m_a->config.setSyncEnabled(false);
        QTRY_VERIFY(!m_a->manager->isSyncEnabled());
    }

    // An empty user id means signed out. Otherwise the tab must show the address of the account.
    if (!device->auth.userId().isEmpty()) shown << device->auth.email();
    m_tab = makeTab(*device);
    SyncTab& tab = *m_tab;
    if (state == QStringLiteral("deleting")) {
        // The box is looked up by its object name right after click() returns, so it must be
        // opened without blocking. A modal exec() would hang the test here.
        tab.deleteAccountButton()->click();
        auto* box = tab.findChild<QMessageBox*>(QStringLiteral("Delete your Trov account?"));
        QVERIFY(box);
        QCOMPARE(box->informativeText(),
                 QStringLiteral(
                     "This permanently deletes your Trov account, synced history and uploaded files on every device. "
                     "It cannot be undone. Clipboard history stored only on this computer is kept."));
        QPushButton* confirm = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QStringLiteral("Delete Account Permanently"))
                confirm = qobject_cast<QPushButton*>(button);
        }
        QVERIFY(confirm);
        confirm->click();
        QTRY_VERIFY(device->auth.isDeletingAccount());
    }
    if (state == QStringLiteral("switched back on")) {
        // The setting and the manager are checked without retrying, so both must follow the switch
        // within the click itself.
        tab.syncSwitch()->click();
        QVERIFY(!device->config.syncEnabled());
        QVERIFY(!device->manager->isSyncEnabled());
        tab.syncSwitch()->click();
        QVERIFY(device->config.syncEnabled());
        // Another tab of the panel and back: the tab is hidden and shown again inside its window.
        QHideEvent leave;
        // The event is sent directly to the tab, which runs its hide handling without really
        // hiding it. Its child widgets stay visible for the checks that follow.
        QApplication::sendEvent(&tab, &leave);
        QShowEvent back;
        QApplication::sendEvent(&tab, &back);
        QVERIFY(tab.syncSwitch()->isChecked());
        QVERIFY(device->manager->isSyncEnabled());
    }
    // Signed out or switched off, no device list is to be expected, and waiting for one would end
    // in a timeout.
    if (!device->auth.userId().isEmpty() && device->manager->isSyncEnabled())
        QTRY_VERIFY(device->manager->deviceListLoaded());

    // These checks look once and do not retry. Everything they depend on has to be settled by the
    // waits above, or a text that arrives late would be missed, or wrongly pass as hidden.
    for (const QString& text : shown) QVERIFY2(shownText(&tab, text), qPrintable(QStringLiteral("not shown: ") + text));
    for (const QString& text : hidden) QVERIFY2(!shownText(&tab, text), qPrintable(QStringLiteral("shown: ") + text));
    for (const QString& text : enabled) {
        QWidget* widget = shownText(&tab, text);
        // A missing text gives a null widget, which has to fail the check before isEnabled() is
        // called on it.
        QVERIFY2(widget && widget->isEnabled(), qPrintable(QStringLiteral("not enabled: ") + text));
    }
    for (const QString& text : disabled) {
        QWidget* widget = shownText(&tab, text);
        QVERIFY2(widget && !widget->isEnabled(), qPrintable(QStringLiteral("not disabled: ") + text));
    }
    if (status == QStringLiteral("manager")) {
        QCOMPARE(tab.statusText()->text(), device->manager->statusMessage());
        QVERIFY(tab.statusText()->text() != QStringLiteral("Clipboard linked"));
        QCOMPARE(tab.statusColor(), SyncStyle::color(&tab, SyncStyle::Tint(tint)));
    } else if (status.isEmpty()) {
        QVERIFY(!tab.statusText()->isVisible());
    } else {
        // The status may still be on its way to the expected text, so this comparison is retried.
        // The colour is read afterwards, when the text has settled.
        QTRY_COMPARE(tab.statusText()->text(), status);
        QVERIFY(tab.statusText()->isVisible());
        QCOMPARE(tab.statusColor(), SyncStyle::color(&tab, SyncStyle::Tint(tint)));
    }

    checkAccessibilityAndTabOrder(&tab);
    saveScreenshots(&tab, QStringLiteral("sync-tab ") + state);
}

// Each walk returns a description of the first defect, or an empty string when there is none, and
// that description becomes the failure message. If a name is wrong, the tab order is not looked
// at.
void SyncUiTest::checkAccessibilityAndTabOrder(QWidget* root)
{
    const QString names = AccessibilityWalk::firstNameDefect(root);
    QVERIFY2(names.isEmpty(), qPrintable(names));
    const QString order = AccessibilityWalk::firstTabOrderDefect(root);
    QVERIFY2(order.isEmpty(), qPrintable(order));
}

void SyncUiTest::signInThroughTheMailedLink()
{
    const QString email = QStringLiteral("mailed.link@example.test");
    m_other = std::make_unique<Device>(QStringLiteral("New G"), m_server);
    m_other->start();
    m_tab = makeTab(*m_other);
    SignInView* view = m_tab->signInView();
    QVERIFY(view->isVisible());
    QAccessibleInterface* disclosure = QAccessible::queryAccessibleInterface(view->emailDisclosure());
    QCOMPARE(disclosure->role(), QAccessible::Button);
    QVERIFY(disclosure->state().expandable && disclosure->state().collapsed && !disclosure->state().expanded);
    // Pressed through the accessibility interface, as a screen reader would do it. state() returns
    // a copy, so it is read again afterwards to see the change.
    disclosure->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QVERIFY(disclosure->state().expanded && !disclosure->state().collapsed);
    QVERIFY(view->emailField()->isVisible());
    // Blanks alone do not count as an address: the button stays disabled and Return must not start
    // anything. The empty mailbox also shows that the link used later comes from this test's own
    // request.
    QTest::keyClicks(view->emailField(), QStringLiteral("   "));
    QVERIFY(!view->sendButton()->isEnabled());
    QTest::keyClick(view->emailField(), Qt::Key_Return);
    QVERIFY(view->statusLine()->text().isEmpty());
    QVERIFY(m_server.lastMail(email).isEmpty());

    view->emailField()->setText(email);
    QVERIFY(view->sendButton()->isEnabled());
    QTest::keyClick(view->emailField(), Qt::Key_Return);
    // No event loop has run since the key press, so the progress text and the locked buttons must
    // be set before the answer from the server can be handled.
    QCOMPARE(view->statusLine()->text(), QStringLiteral("Sending your sign-in link…"));
    QVERIFY(!view->googleButton()->isEnabled());
    QVERIFY(!view->emailDisclosure()->isEnabled());
    QTRY_COMPARE(view->statusLine()->text(),
                 QStringLiteral("Check your inbox and open the sign-in link on this computer."));
    QVERIFY(view->googleButton()->isEnabled());

    // The mail can be read at this point because the status above appears only once the request
    // has been answered.
    const QString link = openedLink(email);
    QVERIFY(link.startsWith(QStringLiteral("quorrel://auth-callback")));
    QVERIFY(wait(m_other->auth.handleOpenURL(QUrl(link))));
    QTRY_VERIFY(m_tab->signedInView()->isVisible());
    QVERIFY(!view->isVisible());
    QVERIFY(shownText(m_tab.get(), email));

    m_tab->signOutButton()->click();
    QTRY_VERIFY(view->isVisible());
    QVERIFY(m_other->auth.userId().isEmpty());
}

// Calls deleteAccount() directly, which skips the confirmation box, and tries two failures in
// turn. After the first the user stays signed in and sees the error. After the second the tab
// returns to the sign-in view and explains why.
void SyncUiTest::deletionFailureShowsTheAccountPage()
{
    m_other = std::make_unique<Device>(QStringLiteral("Leaving H"), m_server);
    QVERIFY(signIn(m_other->auth, QStringLiteral("stays@example.test")));
    m_other->start();
    m_tab = makeTab(*m_other);
    QVERIFY(fault(m_server, QStringLiteral("/api/delete-account"), 500));
    m_tab->deleteAccount();
    // host() leaves out the scheme and the port, so the message names the bare host. Waiting for
    // this text also makes sure that the first attempt is over before the next fault is set.
    QTRY_COMPARE(m_tab->deleteAccountText()->text(),
                 QStringLiteral("Couldn't delete your account. Check your connection and try again, or delete it at ")
                     + QUrl(m_server.serviceUrl()).host() + QStringLiteral("/account."));
    QCOMPARE(m_tab->deleteAccountText()->palette().color(QPalette::WindowText),
             SyncStyle::color(m_tab.get(), SyncStyle::Tint::red));
    QVERIFY(m_tab->signedInView()->isVisible());

    QVERIFY(fault(m_server, QStringLiteral("/api/delete-account"), 403));
    m_tab->deleteAccount();
    QTRY_VERIFY(m_tab->signInView()->isVisible());
    QTRY_COMPARE(m_tab->signInView()->statusLine()->text(),
                 QStringLiteral("Your session ended. Sign in again to check whether your account still exists."));
}

// Needs no started manager, since the link comes from the stored key and the window takes just the
// link and the clipboard.
void SyncUiTest::pairDeviceWindowShowsTheLinkAsQR()
{
    const QString link = m_a->pairingLink();
    QVERIFY(link.startsWith(QStringLiteral("quorrel://pair?v=2&k=")));
    PairDeviceWindow window(link, m_a->clipboard);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), PairDeviceWindow::windowSize);
    QCOMPARE(window.windowTitle(), QStringLiteral("Pair Device"));
    QVERIFY(window.windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(window.codeWidget());
    const QString image = screenshotPath(QStringLiteral("qr-code"));
    QVERIFY(window.codeWidget()->grab().save(image));
    QProcess zbar;
    // An independent reader decodes the picture, which proves that the code can be scanned and
    // holds the exact link. The zbarimg program must be installed, or this check fails. --raw
    // leaves out the symbol type before the text, and trimmed() removes the line break after it.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), image});
    QVERIFY2(zbar.waitForFinished(20000) && zbar.exitCode() == 0, "zbarimg did not read the code");
    QCOMPARE(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), link);

    window.copyButton()->click();
    const QMimeData* copied = m_a->clipboard.mimeData();
    QCOMPARE(copied->text(), link);
    // The link contains the key, so the copy must carry the markers by which clipboard managers on
    // KDE and macOS recognise secrets and leave them out of their history.
    QCOMPARE(copied->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArrayLiteral("secret"));
    QVERIFY(copied->hasFormat(QStringLiteral("org.nspasteboard.ConcealedType")));
    checkAccessibilityAndTabOrder(&window);
    QVERIFY(window.closeButton()->isDefault());
    saveScreenshots(&window, QStringLiteral("pair-device"));
    // Return goes to the default button, here Close, and ends the dialog. The pictures and checks
    // of the open window therefore have to come first.
    QTest::keyClick(&window, Qt::Key_Return);
    QCOMPARE(window.result(), int(QDialog::Accepted));

    // Without a link, or with one lacking the v=2 part, there must be neither a code nor a copy
    // button, just the hint and Close.
    for (const QString& text : {QString(), QStringLiteral("quorrel://pair?k=abc")}) {
        PairDeviceWindow empty(text, m_a->clipboard);
        empty.show();
        QVERIFY(!empty.codeWidget());
        QVERIFY(!empty.copyButton());
        QVERIFY(shownText(&empty, QStringLiteral("Open Sync tab after update")));
        QVERIFY(shownText(&empty, QStringLiteral("Close")));
    }
}

void SyncUiTest::diagnosticsNotice()
{
    m_a->start();
    m_tab = makeTab(*m_a);
    m_diag->setAccount(m_a->auth.userId());
    m_diag->setTokenProvider(
        [this]() -> QCoro::Task<std::optional<QString>> { co_return m_a->auth.currentAccessToken(60); });
    // The switch in the open tab must follow the setting at once, although the change was made
    // outside the tab.
    m_a->config.setDiagnosticsEnabled(true);
    QVERIFY(m_tab->diagnosticsSwitch()->isChecked());
    m_tab->sendLogsNow();
    QCOMPARE(m_tab->sendLogsButton()->text(), QStringLiteral("Sending…"));
    QVERIFY(!m_tab->sendLogsButton()->isEnabled());
    // Although diagnostics are on, a request to send is put off until the user has seen the
    // notice. The button becomes usable again so that it can be repeated.
    QTRY_COMPARE(m_tab->sendLogsStatus()->text(), QStringLiteral("Logs will send after the diagnostics notice"));
    QVERIFY(m_tab->sendLogsButton()->isEnabled());

    DiagnosticsNoticeHost host(m_a->config, m_a->defaults, *m_diag);
    host.showIfNeeded();
    // A QPointer turns null when the window is destroyed, so the later checks can wait for the
    // notice to be really gone and not just hidden.
    QPointer<DiagnosticsNotice> notice = host.notice();
    QVERIFY(notice && notice->isVisible());
    // A second call while the notice is open must keep the same window and not stack another one
    // on top.
    host.showIfNeeded();
    QCOMPARE(host.notice(), notice.data());
    QCOMPARE(notice->windowTitle(), QStringLiteral("Trov"));
    QVERIFY(shownText(
        notice,
        QStringLiteral("Trov now sends diagnostic logs, never clipboard content. Turn off in Sync → Privacy.")));
    checkAccessibilityAndTabOrder(notice);
    saveScreenshots(notice, QStringLiteral("diagnostics-notice"));
    // Turning off counts as having seen the notice: the setting, the tab's switch and its send
    // button change at once, the shown mark is stored, and no notice comes up again.
    notice->turnOffButton()->click();
    QVERIFY(!m_a->config.diagnosticsEnabled());
    QVERIFY(!m_tab->diagnosticsSwitch()->isChecked());
    QVERIFY(!m_tab->sendLogsButton()->isEnabled());
    QCOMPARE(m_a->defaults.value(DiagnosticsNoticeHost::shownKey).toBool(), true);
    QTRY_VERIFY(!notice);
    host.showIfNeeded();
    QVERIFY(!host.notice());

    // Return is "OK" and acknowledges without turning anything off.
    m_a->config.setDiagnosticsEnabled(true);
    // Clearing the mark makes the notice due once more. Diagnostics were switched back on above so
    // that the last check can tell acknowledging apart from turning off.
    m_a->defaults.setValue(DiagnosticsNoticeHost::shownKey, false);
    host.showIfNeeded();
    notice = host.notice();
    QVERIFY(notice);
    QTest::keyClick(notice, Qt::Key_Return);
    QTRY_VERIFY(!notice);
    QVERIFY(m_a->config.diagnosticsEnabled());
    QCOMPARE(m_a->defaults.value(DiagnosticsNoticeHost::shownKey).toBool(), true);
}

// The trailing underscore matters: a member named darkPalette would hide the free function of that
// name, which is called below.
void SyncUiTest::darkPalette_()
{
    const QPalette light = qApp->palette();
    qApp->setPalette(darkPalette());
    // Sets up a pending request as in the "requests" row, so that the picture also shows the
    // waiting device in dark colours.
    m_c->start(150ms);
    QTRY_VERIFY(m_c->manager->waitingForAllow());
    m_a->start(150ms);
    QTRY_COMPARE(m_a->manager->linkRequests().size(), 1);
    m_tab = makeTab(*m_a);
    QTRY_VERIFY(m_a->manager->deviceListLoaded());
    // Secondary and red texts stay readable on the dark window.
    const int window = m_tab->palette().color(QPalette::Window).lightness();
    // Lightness runs from 0 to 255. The dark window colour 0x2b gives 43, so both text colours
    // must be lighter than 123.
    QVERIFY(SyncStyle::color(m_tab.get(), SyncStyle::Tint::secondary).lightness() - window > 80);
    QVERIFY(SyncStyle::color(m_tab.get(), SyncStyle::Tint::red).lightness() - window > 80);
    saveScreenshots(m_tab.get(), QStringLiteral("sync-tab dark"));
    PairDeviceWindow qr(m_a->pairingLink(), m_a->clipboard);
    qr.show();
    QVERIFY(QTest::qWaitForWindowExposed(&qr));
    saveScreenshots(&qr, QStringLiteral("pair-device dark"));
    qApp->setPalette(light);
}

// Works on the sign-in service alone, so tests can sign a device in before they start its manager.
bool SyncUiTest::signIn(AuthService& auth, const QString& email)
{
    return AccountTestSupport::signInThroughLink(auth, m_server, email);
}

// What the browser hands back to Trov after the user clicks the mailed link.
QString SyncUiTest::openedLink(const QString& email) { return AccountTestSupport::openedLink(m_server, email); }

// Creates the QApplication that widgets need and runs the slots in the order of their declaration,
// with initTestCase() first.
QTEST_MAIN(SyncUiTest)
#include "tst_syncui.moc"
