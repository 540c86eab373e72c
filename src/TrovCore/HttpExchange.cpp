#include "TrovCore/HttpExchange.h"

#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

#include <memory>

#include <QCoroSignal>

QByteArray HttpResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

QJsonDocument HttpResponse::json() const
{
    if (body.isEmpty()) return {};
    QJsonParseError error;
    auto document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) return {};
    return document;
}

namespace {

// Signals `ended` when the reply finishes, and also when it is deleted unfinished (its network
// access manager went away), which finished() alone never reports: an awaiting coroutine
// always resumes.
class ReplyEnd : public QObject {
    Q_OBJECT
public:
    explicit ReplyEnd(QNetworkReply* reply)
    {
        connect(reply, &QNetworkReply::finished, this, &ReplyEnd::ended);
        connect(reply, &QObject::destroyed, this, &ReplyEnd::ended);
    }
Q_SIGNALS:
    void ended();
};

} // namespace

namespace HttpExchange {

namespace {

// What is read of one answer while it arrives, and why it was cut short.
struct Intake {
    QByteArray body;
    QString stopped;
    bool tooLarge = false;
};

} // namespace

QCoro::Task<HttpResponse> send(QNetworkAccessManager* network, QNetworkRequest request, QByteArray verb,
                               QByteArray body, std::chrono::milliseconds timeout, std::chrono::milliseconds deadline,
                               qint64 maxBody)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(int(timeout.count()));
    QPointer<QNetworkReply> reply = network->sendCustomRequest(request, verb, body);
    // Without a bound the network side reads ahead of us into memory as fast as bytes come.
    reply->setReadBufferSize(std::min<qint64>(maxBody, 1024 * 1024));
    // Shared with the handlers below, which may outlive this frame until the reply is gone.
    auto intake = std::make_shared<Intake>();
    const auto stop = [reply, intake](const QString& why) {
        if (!intake->stopped.isEmpty() || !reply) return;
        intake->stopped = why;
        reply->abort();
    };
    const auto stopTooLarge = [intake, maxBody, stop] {
        if (intake->stopped.isEmpty()) intake->tooLarge = true;
        stop(QStringLiteral("The answer was larger than %1 bytes.").arg(maxBody));
    };
    const auto take = [reply, intake, maxBody, stopTooLarge] {
        if (!reply || !intake->stopped.isEmpty()) return;
        if (intake->body.size() + reply->bytesAvailable() > maxBody) {
            stopTooLarge();
            return;
        }
        intake->body += reply->readAll();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, intake, maxBody, stopTooLarge] {
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!declared.isValid()) return;
        if (declared.toLongLong() > maxBody) stopTooLarge();
        // Room for the declared body at once, so a large one is not copied while it grows.
        else
            intake->body.reserve(declared.toLongLong());
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, take);
    // What the network side has taken in, whether or not it was handed to us yet.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [maxBody, stopTooLarge](qint64 received, qint64) {
        if (received > maxBody) stopTooLarge();
    });
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [deadline, stop] {
        stop(QStringLiteral("No complete answer within %1 seconds.")
                 .arg(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
    });
    timer->start(deadline);
    ReplyEnd end(reply);
    co_await qCoro(&end, &ReplyEnd::ended);

    HttpResponse response;
    if (!reply) {
        response.transportError = QNetworkReply::OperationCanceledError;
        co_return response;
    }
    timer->stop();
    take();
    reply->disconnect();
    reply->deleteLater();
    if (!intake->stopped.isEmpty()) {
        response.transportError = QNetworkReply::OperationCanceledError;
        response.transportErrorText = intake->stopped;
        response.bodyTooLarge = intake->tooLarge;
        co_return response;
    }
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) response.status = status.toInt();
    response.body = std::move(intake->body);
    response.headers = reply->rawHeaderPairs();
    response.transportError = response.isHttp() ? QNetworkReply::NoError : reply->error();
    response.transportErrorText = reply->errorString();
    co_return response;
}

} // namespace HttpExchange

#include "HttpExchange.moc"
