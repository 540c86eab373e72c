#include "ClipboardManager.h"

#include "settings/Config.h"
#include "diag/DiagLog.h"
#include "clipboard/CaptureLoop.h"
#include "clipboard/Outgoing.h"
#include "platform/Clipboard.h"

ClipboardManager::ClipboardManager(Config& config, HistoryStore& history, Clipboard& clipboard,
                                   const ActiveWindow& activeWindow, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_history(history)
    , m_clipboard(clipboard)
    , m_outgoing(new Outgoing(config, this))
    , m_capture(new CaptureLoop(config, history, clipboard, activeWindow, *m_outgoing, this))
{
}

ClipboardManager::~ClipboardManager() = default;

QCoro::Task<> ClipboardManager::start()
{
    DiagLog::engine().submit(QStringLiteral("app.start"), DiagLevel::info, std::nullopt,
                       {{QStringLiteral("version"), DiagLog::appVersion()},
                        {QStringLiteral("os"), DiagLog::osVersion()},
                        {QStringLiteral("sync_enabled"), m_config.syncEnabled()},
                        {QStringLiteral("signed_in"), false},
                        {QStringLiteral("paired"), false}});
    startClipboardMonitoring();
    co_return;
}

void ClipboardManager::startClipboardMonitoring()
{
    m_capture->startClipboardMonitoring();
}

void ClipboardManager::setStatusMessage(const QString& message)
{
    if (m_statusMessage == message) return;
    m_statusMessage = message;
    Q_EMIT statusMessageChanged();
}

void ClipboardManager::setLastEvent(const ClipboardEvent& event)
{
    m_lastEvent = event;
    Q_EMIT lastEventChanged(event);
}

void ClipboardManager::noteOwnWrite()
{
    m_capture->setLastClipboardChangeCount(m_clipboard.changeCount());
}
