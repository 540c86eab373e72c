/*
 * Stops each outgoing text, image or file at a common gate and records the reason under the item's
 * id. gatingFailure() gives a reason in both of its branches, so the three coroutines finish
 * without suspending or sending.
 */
#include "Outgoing.h"

#include "settings/Config.h"
#include "diag/DiagLog.h"

Outgoing::Outgoing(const Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
{
}

// The sync setting is checked first, so "signed_out" is reported only while sync is on.
std::optional<QString> Outgoing::gatingFailure() const
{
    if (!m_config.syncEnabled()) return QStringLiteral("sync_off");
    // No account session exists in this build, so the device is always signed out.
    return QStringLiteral("signed_out");
}

void Outgoing::sendBlocked(const QString& kind, const QString& reason, const QUuid& item)
{
    DiagLog::engine().submit(QStringLiteral("item.send.blocked"), DiagLevel::info, item,
                       {{QStringLiteral("kind"), kind}, {QStringLiteral("reason"), reason}});
}

// The parameters are taken by value, so the coroutine owns them independently of the caller's
// variables.
QCoro::Task<> Outgoing::pushToServer(QString content, QUuid item)
{
    if (const auto reason = gatingFailure()) sendBlocked(QStringLiteral("text"), *reason, item);
    co_return;
}

QCoro::Task<> Outgoing::uploadImage(QByteArray data, QString mimeType, QString ext, QUuid item)
{
    if (const auto reason = gatingFailure()) sendBlocked(QStringLiteral("image"), *reason, item);
    co_return;
}

QCoro::Task<> Outgoing::uploadFile(QUrl fileURL, QUuid item)
{
    if (const auto reason = gatingFailure()) sendBlocked(QStringLiteral("file"), *reason, item);
    co_return;
}
