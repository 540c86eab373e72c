/*
 * Builds the program's parts, connects them and routes what comes from outside: tray clicks, hot
 * keys, launch requests and opened links go on to the panel, the history, the account or the
 * pairing flows. start() has to run before the other methods, since it creates the objects they
 * dereference; the session is then restored in the background. Whether a tray exists is read once
 * at start, and decides if the panel can be closed or stays open as a window. The coroutines hold
 * a weak pointer to the delegate and stop when it is gone after a wait.
 */
#include "AppDelegate.h"

#include "account/AuthService.h"
#include "TrovCore/E2ECrypto.h"
#include "settings/Config.h"
#include "diag/DiagLog.h"
#include "history/HistoryStore.h"
#include "platform/HeapTrim.h"
#include "diag/Log.h"
#include "app/PanelWindow.h"
#include "app/StatusItem.h"
#include "clipboard/CaptureLoop.h"
#include "clipboard/ClipboardManager.h"
#include "keys/KeychainSyncKeyStore.h"
#include "paste/HistoryMenuController.h"
#include "paste/PasteService.h"
#include "platform/NetworkWatcher.h"
#include "platform/SleepWatcher.h"
#include "platform/WakeWatcher.h"
#include "settings/UserDefaults.h"
#include "sync/PairingFlows.h"
#include "sync/SyncConnection.h"
#include "platform/ActiveWindow.h"
#include "platform/Clipboard.h"
#include "platform/GlobalShortcuts.h"
#include "platform/KeyInjector.h"
#include "platform/wayland/DesktopBackends.h"
#include "platform/ClipboardTransfer.h"
#include "shortcuts/HotKeyRegistry.h"
#include "ui/AppPicker.h"
#include "ui/MenuPanel.h"
#include "ui/sync/DiagnosticsNotice.h"
#include "ui/sync/PairDeviceWindow.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QMimeData>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrlQuery>

#include <QCoroSignal>

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
{
}

AppDelegate::~AppDelegate()
{
    // Both windows are created without a parent, so they are deleted by hand. They go before the
    // manager because the panel was built with a reference to it.
    delete m_panelWindow;
    delete m_qrWindow;
    // The manager uses the key stores and defaults owned here.
    delete m_clipboardManager;
}

// Builds objects in the order of their dependencies, as later ones receive references to earlier
// ones. Signals are connected before startSession() is called, so state changes during the restore
// reach the tray icon.
void AppDelegate::start()
{
    // Diagnostics first, so that everything after can record events; it also records
    // "app.launch" now and "app.terminate" on quit.
    m_config = new Config(this);
    DiagLog::startForApplication(*m_config);

    // The tray icon comes first: the user sees that Trov runs while the rest starts. Shown even
    // without a tray, it appears when a tray host starts later.
    m_hasTray = QSystemTrayIcon::isSystemTrayAvailable();
    m_statusItem = new StatusItem(*m_config, this);
    m_statusItem->show();

    m_sleepWatcher = new SleepWatcher(this);
    // The event is submitted before the flush, so that it is part of what is written out before
    // the machine sleeps.
    connect(m_sleepWatcher, &SleepWatcher::willSleep, this, [] {
        DiagLog::engine().submit(QStringLiteral("sys.sleep"), DiagLevel::info);
        DiagLog::engine().flush(DiagFlushPolicy::Trigger::sleep);
    });

    DesktopBackends backends = DesktopBackends::choose(this);
    Trov::log(backends.clipboardPath);
    Trov::log(backends.shortcutsPath);
    m_channel = std::move(backends.channel);
    m_clipboard = backends.clipboard;
    m_activeWindow = std::move(backends.activeWindow);
    m_shortcuts = backends.shortcuts;
    m_injector = backends.injector;
    if (m_channel) {
        connect(m_channel.get(), &ClipboardChannel::ended, this,
                [](const QString& why) { Trov::log(QStringLiteral("Clipboard capture ended: ") + why); });
    }

    m_auth = AuthService::fromSettings(*m_config, this);
    // The engine can ask after the account service is gone, hence the QPointer. It gets only a
    // token already at hand with more than 60 seconds left, so sending diagnostics does not start
    // a refresh.
    DiagLog::engine().setTokenProvider([auth = QPointer<AuthService>(m_auth)]() -> QCoro::Task<std::optional<QString>> {
        co_return auth ? auth->currentAccessToken(60) : std::nullopt;
    });

    m_historyStore = new HistoryStore(*m_config, this);
    m_heapTrim = new HeapTrim(HeapTrim::defaultDelay, this);
    connect(m_historyStore, &HistoryStore::itemsChanged, m_heapTrim, &HeapTrim::schedule);
    m_syncKeys = std::make_unique<KeychainSyncKeyStore>(KeychainSyncKeyStore::account);
    m_linkKeys = std::make_unique<KeychainSyncKeyStore>(KeychainSyncKeyStore::linkAccount);
    m_defaults = std::make_unique<UserDefaults>();
    SyncServices services{*m_config, *m_auth, *m_syncKeys, *m_linkKeys, *m_defaults, *m_historyStore, *m_clipboard};
    services.makeWakeWatcher = makeLinuxWakeWatcher;
    services.makeNetworkWatcher = makeQtNetworkWatcher;
    m_clipboardManager = new ClipboardManager(services, *m_activeWindow, this);
    // aboutToQuit comes before the destructors run, while the manager's parts can still be used.
    // With the manager as context, the connection ends by itself if the manager is deleted
    // earlier.
    connect(qApp, &QCoreApplication::aboutToQuit, m_clipboardManager, [manager = m_clipboardManager] {
        manager->pairing().stopLinkPolling();
        manager->connection().teardownRealtime();
    });
    QPointer<AppDelegate> weak(this);
    m_historyMenu = new HistoryMenuController(
        *m_config, *m_historyStore,
        [weak](const HistoryItem& item) {
            if (weak) weak->paste(item);
        },
        this);

    m_hotKeys = new HotKeyRegistry(
        *m_config, *m_shortcuts, [this](HotKeyAction action) { handleHotKey(action); }, this);
    // Called once directly, because hotKeyDidChange reports only later changes.
    applyHotKeyBindings();
    connect(m_config, &Config::hotKeyDidChange, this, &AppDelegate::applyHotKeyBindings);

    connect(m_statusItem, &StatusItem::clicked, this, &AppDelegate::togglePanel);
    connect(m_config, &Config::statusIconDidChange, this,
            [this] { m_statusItem->setSymbol(m_config->statusIconName()); });

    connect(m_clipboardManager, &ClipboardManager::lastEventChanged, m_statusItem,
            [this](const ClipboardEvent& event) { m_statusItem->flash(event.kind); });
    // The indicator combines two facts that change separately, the connection and the setting, so
    // it follows both signals. It is set again when a flash ends, and the direct call below gives
    // it its first state.
    const auto updateIndicator = [this] {
        m_statusItem->updateConnectionIndicator(m_clipboardManager->isConnected(), m_config->syncEnabled());
    };
    connect(m_clipboardManager, &ClipboardManager::isConnectedChanged, this, updateIndicator);
    connect(m_clipboardManager, &ClipboardManager::isSyncEnabledChanged, this, updateIndicator);
    connect(m_statusItem, &StatusItem::flashEnded, this, updateIndicator);
    updateIndicator();

    if (!m_hasTray) {
        Trov::log(QStringLiteral("No system tray: the panel opens as a window"));
        showPanel();
    }

    m_diagNotice = new DiagnosticsNoticeHost(*m_config, *m_defaults, DiagLog::engine(), this);
    QTimer::singleShot(2000, m_diagNotice, &DiagnosticsNoticeHost::showIfNeeded);
    // Start-up is over once the session runs and the notice above has been shown and painted:
    // what start-up alone used then goes back to the system.
    QTimer::singleShot(startupSettleDelay, this, [this] {
        m_startupTimersRan = true;
        releaseStartupMemoryWhenSettled();
    });

    // The call returns at the coroutine's first wait, so start() finishes while the session may
    // still be loading.
    startSession();
    // Posted to the event loop, so it runs after start() has returned. It does not mean that the
    // session has been restored.
    QTimer::singleShot(0, this, &AppDelegate::ready);
}

// The account is restored before the clipboard manager starts, so the manager begins with the user
// already known.
QCoro::Task<> AppDelegate::startSession()
{
    QPointer<AppDelegate> weak(this);
    co_await m_auth->restoreSession();
    if (!weak) co_return;
    co_await m_clipboardManager->start();
    if (!weak) co_return;
    m_sessionStarted = true;
    releaseStartupMemoryWhenSettled();
}

// Called at the end of startSession() and by the start-up timer, in either order; the second call
// does the work. If the session is up first, its call returns because m_startupTimersRan is still
// false, and the timer's call releases the memory. The third flag limits it to one run.
void AppDelegate::releaseStartupMemoryWhenSettled()
{
    if (!m_sessionStarted || !m_startupTimersRan || m_startupMemoryReleased) return;
    m_startupMemoryReleased = true;
    const qint64 releasedKiB = HeapTrim::releaseStartupPages();
    m_heapTrim->trimNow();
    // The figure counts only the unmapped pages, not what trimNow() gave back.
    Trov::log(QStringLiteral("Start-up over: %1 KiB of start-up pages unmapped").arg(releasedKiB));
}

// Compares only the host for "auth"; handleOpenURL() checks the scheme as well. The result picks
// the route in handleURLs() and is what diagnostics sees of the link.
QString AppDelegate::urlKind(const QUrl& url)
{
    if (url.host() == AuthService::callbackURL.host()) return QStringLiteral("auth");
    if (E2ECrypto::parsePairingURL(url.toString(QUrl::FullyEncoded))) return QStringLiteral("pair");
    return QStringLiteral("other");
}

void AppDelegate::openURLs(const QList<QUrl>& urls) { handleURLs(urls); }

// The list is taken by value because the caller's may be gone when the loop resumes. Links are
// handled strictly one after another, each waiting for the one before.
QCoro::Task<> AppDelegate::handleURLs(QList<QUrl> urls)
{
    QPointer<AppDelegate> weak(this);
    for (const QUrl& url : urls) {
        const QString kind = urlKind(url);
        // Only the kind is recorded, since the address itself can carry the sync key or sign-in
        // data.
        DiagLog::engine().submit(QStringLiteral("app.open_url"), DiagLevel::info, std::nullopt,
                                 {{QStringLiteral("kind"), kind}});
        if (kind == QStringLiteral("pair")) {
            // The sync engine applies its policy once the key is stored.
            co_await applyPairingLink(url.toString(QUrl::FullyEncoded));
            if (!weak) co_return;
            continue;
        }
        const auto handled = co_await m_auth->handleOpenURL(url);
        // An error ends the whole run and leaves the later links unhandled. A plain false, as for
        // a link of kind "other", goes on with the next one.
        if (!weak || !handled) co_return;
        // A completed sign-in reaches the sync engine through the account's change of user.
        if (*handled) Trov::log(QStringLiteral("Signed in from the e-mail link"));
    }
}

// Actions run before links. For showMain, a visible panel closes when there is a tray. Without
// one, closePanel() does nothing, so an active window stays as it is, and one that is not active
// goes through handleHotKey(), which activates it.
void AppDelegate::handleLaunchRequest(const LaunchRequest& request)
{
    // Qt's Wayland windows take the focus with the token they find here, once.
    if (!request.activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", request.activationToken.toUtf8());
    for (HotKeyAction action : request.actions) {
        // Without a tray the panel is a window that stays open: toggling brings it to the front.
        if (action == HotKeyAction::showMain && isPanelShown() && (m_hasTray || m_panelWindow->isActiveWindow()))
            closePanel();
        else
            handleHotKey(action);
    }
    if (!request.urls.isEmpty()) openURLs(request.urls);
}

// The parser expects the program path as its first entry, as in argv, and the forwarded list comes
// without it. Arguments that do not parse are ignored.
void AppDelegate::handleForwardedArguments(const QStringList& arguments)
{
    if (const auto request = CommandLine::parse(QStringList{QCoreApplication::applicationFilePath()} + arguments))
        handleLaunchRequest(*request);
}

// Tries the link as one from outside first. Only the answer replaceNeedsConfirmation leads to the
// question below; success and other errors end here without a message.
QCoro::Task<> AppDelegate::applyPairingLink(QString link)
{
    QPointer<AppDelegate> weak(this);
    const auto applied = co_await m_clipboardManager->pairing().applyPairingURL(link, PairingLinkSource::urlScheme);
    if (!weak || applied || applied.error().kind != PairingURLError::Kind::replaceNeedsConfirmation) co_return;
    // Any program can open a quorrel:// link, so replacing a different key needs the user's yes.
    // Not deleted on close: the awaited click reaches this coroutine through a call queued to the
    // box, which a box already deleted would drop, leaving the answer unheard.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Trov"), PairingFlows::replaceKeyPrompt);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    QPushButton* replace = box->addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // With Cancel as both default and escape button, Enter or Escape keeps the stored key.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setObjectName(QStringLiteral("replaceKeyPrompt"));
    // open() returns at once, unlike exec(), so no nested event loop runs while the coroutine
    // waits for the click.
    box->open();
    const auto clicked = co_await qCoro(box, &QMessageBox::buttonClicked);
    const bool replaceChosen = clicked == static_cast<QAbstractButton*>(replace);
    // Comes before the test of `weak`, so that the box, which has no parent, is freed even when
    // the delegate is gone.
    box->deleteLater();
    if (!weak || !replaceChosen) co_return;
    // The same link is applied again, now with the source `pasted`, which stands for the user's
    // consent.
    co_await m_clipboardManager->pairing().applyPairingURL(link, PairingLinkSource::pasted);
}

void AppDelegate::showQRCode()
{
    closePanel();
    // An existing window, even a hidden one, is shown again with the link it was built with; the
    // key is loaded anew only after "Close" has deleted it.
    if (m_qrWindow) {
        m_qrWindow->show();
        m_qrWindow->raise();
        m_qrWindow->activateWindow();
        return;
    }
    openQRWindow();
}

QCoro::Task<> AppDelegate::openQRWindow()
{
    QPointer<AppDelegate> weak(this);
    const auto stored = co_await m_syncKeys->load();
    if (!weak) co_return;
    // Opened twice while the key was loading: the first window wins.
    if (m_qrWindow) co_return;
    // Stays empty when loading fails, when no key is stored or when no link can be made from it;
    // the window opens all the same.
    QString link;
    if (stored && stored->has_value()) {
        if (const auto url = E2ECrypto::pairingURL((*stored)->view())) link = url->toString();
    }
    m_qrWindow = new PairDeviceWindow(link, *m_clipboard);
    // "Close" forgets the window; the title bar's close button only hides it.
    connect(m_qrWindow, &QDialog::accepted, m_qrWindow, &QObject::deleteLater);
    // Puts the window's middle on the middle of the usable screen: with 1920 x 1080 from the
    // origin and a window of 400 x 300, the centres (959, 539) and (199, 149) give the position
    // (760, 390).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        m_qrWindow->move(screen->availableGeometry().center() - m_qrWindow->rect().center());
    m_qrWindow->show();
    m_qrWindow->raise();
    m_qrWindow->activateWindow();
}

void AppDelegate::togglePanel()
{
    if (isPanelShown()) {
        closePanel();
        return;
    }
    // The click on the tray icon that made the panel lose focus already closed it.
    if (m_panelWindow && m_panelWindow->justClosedByOutsideClick()) return;
    showPanel();
}

// The panel's widgets are built when it first opens, so they do not delay the tray icon.
void AppDelegate::ensurePanel()
{
    if (m_panelWindow) return;
    QPointer<AppDelegate> weak(this);
    // The callbacks look up the members when they are called, not now. pickApp can therefore use
    // m_panelWindow as parent although that window is created only after the panel.
    m_panel = new MenuPanel(*m_clipboardManager, *m_auth, DiagLog::engine(), *m_injector,
                            {.showHistoryMenu =
                                 [weak] {
                                     if (weak) weak->m_historyMenu->show();
                                 },
                             .closePanel =
                                 [weak] {
                                     if (weak) weak->closePanel();
                                 },
                             .pickApp = [weak] { return weak ? AppPicker::pick(weak->m_panelWindow) : QString(); },
                             .showQRCode =
                                 [weak] {
                                     if (weak) weak->showQRCode();
                                 }});
    m_panelWindow = new PanelWindow(m_panel, m_hasTray);
}

void AppDelegate::showPanel()
{
    // A panel already shown is neither moved nor activated here; callers that want it in front
    // activate it themselves.
    if (isPanelShown()) return;
    ensurePanel();
    // Without a tray there is no icon to place the panel by, so an empty rectangle is passed.
    m_panelWindow->showAt(m_hasTray ? m_statusItem->geometry() : QRect());
}

// Does nothing without a tray, as there would be no icon to bring the panel back with.
void AppDelegate::closePanel()
{
    if (m_hasTray && m_panelWindow) m_panelWindow->hide();
}

bool AppDelegate::isPanelShown() const { return m_panelWindow && m_panelWindow->isVisible(); }

void AppDelegate::applyHotKeyBindings() { m_hotKeys->applyHotKeyBindings(); }

void AppDelegate::handleHotKey(HotKeyAction action)
{
    switch (action) {
    case HotKeyAction::pasteMenu: m_historyMenu->show(); break;
    case HotKeyAction::showMain:
        // Also guarantees that m_panelWindow exists for the next line. The activation is separate
        // because showPanel() returns early for a panel that is visible but behind other windows.
        showPanel();
        m_panelWindow->activateWindow();
        break;
    case HotKeyAction::clearHistory:
        // Pinned items stay, as the setting's caption promises.
        m_historyStore->clearUnpinned();
        m_clipboardManager->notify(QStringLiteral("History cleared"));
        m_statusItem->pulse();
        break;
    case HotKeyAction::plainPaste: plainPaste(); break;
    }
}

void AppDelegate::reportStatus(const QString& message) { m_clipboardManager->notify(message); }

void AppDelegate::paste(const HistoryItem& item)
{
    // Stays empty both for an item without an image file and for a file that cannot be opened; the
    // paste goes on in either case.
    std::optional<QByteArray> image;
    if (item.imageFileName) {
        QFile file(m_historyStore->imagePath(item));
        if (file.open(QIODevice::ReadOnly)) image = file.readAll();
    }
    // The clipboard must be filled before the paste keys are sent, because the target program
    // reads what it holds then.
    PasteService::applyToPasteboard(*m_clipboard, item, image);
    PasteService::synthesizePaste(*m_injector, [this](const QString& message) { reportStatus(message); });
}

// Reduces the clipboard to its bare text and pastes that: a bold heading copied from a web page
// arrives as characters only. The plain version stays on the clipboard afterwards; the formatted
// one is not put back.
QCoro::Task<> AppDelegate::plainPaste()
{
    QPointer<AppDelegate> self(this);
    const ClipboardContent content = co_await m_clipboard->read(ClipboardPurpose::plainText);
    // With no text at hand, for example after copying only an image, the clipboard is left alone
    // and no keys are sent.
    if (!self || !content.data || !content.data->hasText()) co_return;
    // Taken out before the clipboard is overwritten below, since the data read may not outlast
    // that.
    const QString text = content.data->text();
    m_clipboard->setMimeData(nullptr);
    auto* plain = new QMimeData;
    plain->setText(text);
    m_clipboard->setMimeData(plain);
    // Tells the manager, before the paste keys go out, that this text was written by Trov itself
    // and not copied by the user.
    m_clipboardManager->noteOwnWrite(text);
    PasteService::synthesizePaste(*m_injector, [this](const QString& message) { reportStatus(message); });
}

PairDeviceWindow* AppDelegate::qrWindow() const { return m_qrWindow; }
