#pragma once

#include <QCoroTask>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <optional>

class Config;

// The sending side of captured items: decides by the send gating whether an item leaves the
// device and records why it does not.
class Outgoing : public QObject {
    Q_OBJECT
public:
    explicit Outgoing(const Config& config, QObject* parent = nullptr);

    QCoro::Task<> pushToServer(QString content, QUuid item);
    QCoro::Task<> uploadImage(QByteArray data, QString mimeType, QString ext, QUuid item);
    QCoro::Task<> uploadFile(QUrl fileURL, QUuid item);

    // The reason the first failing gating test gives, or nothing when the item may be sent.
    std::optional<QString> gatingFailure() const;

private:
    const Config& m_config;
    static void sendBlocked(const QString& kind, const QString& reason, const QUuid& item);
};
