#include "AppDelegate.h"

#include "AppInfo.h"
#include "Config.h"
#include "DiagRecord.h"
#include "HistoryStore.h"
#include "Log.h"
#include "app/PanelWindow.h"
#include "app/StatusItem.h"
#include "clipboard/CaptureLoop.h"
#include "clipboard/ClipboardManager.h"
#include "paste/HistoryMenuController.h"
#include "paste/PasteService.h"
#include "platform/QtClipboard.h"
#include "platform/SleepWatcher.h"
#include "platform/X11ActiveWindow.h"
#include "platform/X11GlobalShortcuts.h"
#include "platform/XTestKeyInjector.h"
#include "shortcuts/HotKeyRegistry.h"
#include "ui/AppPicker.h"
#include "ui/MenuPanel.h"

#include <QFile>
#include <QMimeData>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrlQuery>

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
{
}

AppDelegate::~AppDelegate()
{
    delete m_panelWindow;
}

void AppDelegate::applicationDidFinishLaunching()
{
    DiagRecord::submit(QStringLiteral("app.launch"), DiagLevel::info, std::nullopt,
                       {{QStringLiteral("version"), AppInfo::version()}, {QStringLiteral("os"), AppInfo::osVersion()}});

    m_sleepWatcher = new SleepWatcher(this);
    connect(m_sleepWatcher, &SleepWatcher::willSleep, this,
            [] { DiagRecord::submit(QStringLiteral("sys.sleep"), DiagLevel::info); });

    m_clipboard = new QtClipboard(this);
    m_activeWindow = std::make_unique<X11ActiveWindow>();
    m_shortcuts = new X11GlobalShortcuts(this);
    m_injector = new XTestKeyInjector(this);

    m_historyStore = new HistoryStore(this);
    m_clipboardManager = new ClipboardManager(*m_historyStore, *m_clipboard, *m_activeWindow, this);
    QPointer<AppDelegate> weak(this);
    m_historyMenu = new HistoryMenuController(
        *m_historyStore, [weak](const HistoryItem& item) { if (weak) weak->paste(item); }, this);

    m_hotKeys = new HotKeyRegistry(*m_shortcuts, [this](HotKeyAction action) { handleHotKey(action); }, this);
    applyHotKeyBindings();
    connect(Config::notifications(), &ConfigNotifications::hotKeyDidChange, this, &AppDelegate::applyHotKeyBindings);

    m_hasTray = QSystemTrayIcon::isSystemTrayAvailable();
    m_statusItem = new StatusItem(this);
    connect(m_statusItem, &StatusItem::clicked, this, &AppDelegate::togglePopover);
    connect(Config::notifications(), &ConfigNotifications::statusIconDidChange, this,
            [this] { m_statusItem->setSymbol(Config::statusIconName()); });

    m_panel = new MenuPanel(*m_clipboardManager, *m_injector,
                            {.showHistoryMenu = [weak] { if (weak) weak->m_historyMenu->show(); },
                             .closePopover = [weak] { if (weak) weak->closePopover(); },
                             .pickApp = [weak] { return weak ? AppPicker::pick(weak->m_panelWindow) : QString(); }});
    m_panelWindow = new PanelWindow(m_panel, m_hasTray);

    connect(m_clipboardManager, &ClipboardManager::lastEventChanged, m_statusItem,
            [this](const ClipboardEvent& event) { m_statusItem->flash(event.kind); });
    const auto updateIndicator = [this] {
        m_statusItem->updateConnectionIndicator(m_clipboardManager->isConnected(), Config::syncEnabled());
    };
    connect(m_clipboardManager, &ClipboardManager::isConnectedChanged, this, updateIndicator);
    connect(m_clipboardManager, &ClipboardManager::isSyncEnabledChanged, this, updateIndicator);
    connect(m_statusItem, &StatusItem::flashEnded, this, updateIndicator);
    updateIndicator();

    // Shown even without a tray: it appears when a tray host starts later.
    m_statusItem->show();
    if (!m_hasTray) {
        Trov::log(QStringLiteral("No system tray: the panel opens as a window"));
        showPopover();
    }

    m_clipboardManager->start();
    QTimer::singleShot(0, this, &AppDelegate::ready);
}

void AppDelegate::applicationWillTerminate()
{
    DiagRecord::submit(QStringLiteral("app.terminate"), DiagLevel::info);
}

QString AppDelegate::urlKind(const QUrl& url)
{
    if (url.host() == u"auth-callback") return QStringLiteral("auth");
    const QUrlQuery query(url);
    if (url.host() == u"pair" && query.queryItemValue(QStringLiteral("v")) == u"2"
        && !query.queryItemValue(QStringLiteral("k")).isEmpty())
        return QStringLiteral("pair");
    return QStringLiteral("other");
}

void AppDelegate::openURLs(const QList<QUrl>& urls)
{
    for (const QUrl& url : urls) {
        if (url.scheme() != u"quorrel") continue;
        const QString kind = urlKind(url);
        DiagRecord::submit(QStringLiteral("app.open_url"), DiagLevel::info, std::nullopt, {{QStringLiteral("kind"), kind}});
        if (kind != u"other") Trov::log(QStringLiteral("Sign-in and pairing links need an account; this build has none"));
    }
}

void AppDelegate::togglePopover()
{
    if (isPopoverShown()) {
        closePopover();
        return;
    }
    // The click on the tray icon that made the panel lose focus already closed it.
    if (m_panelWindow->justClosedByOutsideClick()) return;
    showPopover();
}

void AppDelegate::showPopover()
{
    if (isPopoverShown()) return;
    m_panelWindow->showAt(m_hasTray ? m_statusItem->geometry() : QRect());
}

void AppDelegate::closePopover()
{
    if (m_hasTray) m_panelWindow->hide();
}

bool AppDelegate::isPopoverShown() const
{
    return m_panelWindow && m_panelWindow->isVisible();
}

void AppDelegate::applyHotKeyBindings()
{
    m_hotKeys->applyHotKeyBindings();
}

void AppDelegate::handleHotKey(HotKeyAction action)
{
    switch (action) {
    case HotKeyAction::pasteMenu:
        m_historyMenu->show();
        break;
    case HotKeyAction::showMain:
        showPopover();
        m_panelWindow->activateWindow();
        break;
    case HotKeyAction::clearHistory:
        // Pinned items stay, as the setting's caption promises.
        m_historyStore->clearUnpinned();
        m_clipboardManager->setStatusMessage(QStringLiteral("History cleared"));
        m_statusItem->pulse();
        break;
    case HotKeyAction::plainPaste:
        plainPaste();
        break;
    }
}

void AppDelegate::reportStatus(const QString& message)
{
    m_clipboardManager->setStatusMessage(message);
}

void AppDelegate::paste(const HistoryItem& item)
{
    std::optional<QByteArray> image;
    if (item.imageFileName) {
        QFile file(m_historyStore->imagePath(item));
        if (file.open(QIODevice::ReadOnly)) image = file.readAll();
    }
    PasteService::applyToPasteboard(*m_clipboard, item, image);
    PasteService::synthesizePaste(*m_injector, [this](const QString& message) { reportStatus(message); });
}

void AppDelegate::plainPaste()
{
    const QMimeData* data = m_clipboard->mimeData();
    if (!data || !data->hasText()) return;
    const QString text = data->text();
    m_clipboard->setMimeData(nullptr);
    auto* plain = new QMimeData;
    plain->setText(text);
    m_clipboard->setMimeData(plain);
    m_clipboardManager->noteOwnWrite();
    PasteService::synthesizePaste(*m_injector, [this](const QString& message) { reportStatus(message); });
}
