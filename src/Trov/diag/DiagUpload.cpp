#include "DiagWorker.h"

#include "DiagLog.h"

#include "TrovCore/HttpClient.h"
#include "TrovCore/HttpExchange.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QUuid>

namespace {

constexpr int maxBatchesPerFlush = 6;
constexpr std::chrono::seconds requestTimeout{60};

using TokenPromise = std::shared_ptr<QPromise<std::optional<QString>>>;

// Runs in the token context's thread. Both arguments are taken by value, so the coroutine frame
// keeps the provider and the promise alive while the provider is suspended.
QCoro::Task<> fulfil(DiagTokenProvider provider, TokenPromise promise)
{
    const std::optional<QString> token = co_await provider();
    promise->addResult(token);
    promise->finish();
}

} // namespace

// The order of the checks decides which reason the user sees. The completion is called on the
// worker thread, either before this returns or when the upload ends.
void DiagWorker::flushLocked(DiagFlushPolicy::Trigger trigger, std::function<void(DiagFlushResult)> completion)
{
    using Kind = DiagFlushResult::Kind;
    const auto finish = [&completion](DiagFlushResult result) {
        if (completion) completion(result);
    };
    if (!m_started || !m_enabled || !m_settings.endpoint.isValid() || m_settings.endpoint.isEmpty())
        return finish(DiagFlushResult::of(Kind::disabled));

    // Comes before the account, notice and busy checks, so events reach the spool even when
    // nothing can be sent now.
    write(DiagFlushPolicy::drainsCoalescer(trigger) ? m_coalescer.drain(now()) : m_coalescer.expire(now()));

    if (!m_account) return finish(DiagFlushResult::of(Kind::signedOut));
    if (!m_noticeShown) return finish(DiagFlushResult::of(Kind::waitingForNotice));
    if (m_uploading) return finish(DiagFlushResult::of(Kind::busy));

    const qint64 startedAt = now();
    switch (m_policy.verdict(trigger, startedAt)) {
    case DiagFlushPolicy::Verdict::serverBusy: return finish(DiagFlushResult::of(Kind::serverBusy));
    case DiagFlushPolicy::Verdict::wait: return finish(DiagFlushResult::of(Kind::waiting));
    case DiagFlushPolicy::Verdict::upload: break;
    }

    // Closes the open batch, so the events just written are among the sealed ones listed next.
    spool().seal();
    QList<DiagSpool::Batch> batches;
    for (const DiagSpool::Batch& batch : spool().sealedBatches()) {
        // Events recorded while signed out go with the next signed-in upload; batches of
        // another account are never sent and age out.
        if (batch.account == *m_account || batch.account.isEmpty()) batches.append(batch);
    }
    if (batches.isEmpty()) return finish(DiagFlushResult::of(Kind::nothingToSend));

    // Set after the last early return; from here the continuation below is what clears it.
    m_uploading = true;
    m_policy.noteUploadStarted(trigger, startedAt);
    DiagDevice device = makeDevice();
    batches = batches.first(std::min<qsizetype>(batches.size(), maxBatchesPerFlush));
    QPointer<DiagWorker> self(this);
    upload(std::move(batches), std::move(device)).then([self, completion](DiagFlushResult result) {
        // On shutdown the completion is dropped without a call.
        if (!self || self->m_shuttingDown) return;
        self->m_uploading = false;
        if (completion) completion(result);
    });
}

// Runs the provider in its own thread and brings the token back through a future. No provider, no
// context and a vanished context all give no token.
QCoro::Task<std::optional<QString>> DiagWorker::accessToken()
{
    QObject* context = m_settings.tokenContext ? m_settings.tokenContext.data() : QCoreApplication::instance();
    if (!m_settings.tokenProvider || !context) co_return std::nullopt;

    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    QFuture<std::optional<QString>> future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(context, [provider = m_settings.tokenProvider, promise] { fulfil(provider, promise); });
    promise.reset(); // if the token context goes away, the future finishes without a result

    // The watcher belongs to the worker thread, so the coroutine resumes there. It emits
    // `finished` from the event loop, so a future that is already done is not missed.
    QFutureWatcher<std::optional<QString>> watcher;
    watcher.setFuture(future);
    co_await qCoro(&watcher, &QFutureWatcherBase::finished);
    // result() must not be called on a future that ended without one.
    if (future.resultCount() == 0) co_return std::nullopt;
    co_return future.result();
}

HttpClient& DiagWorker::http()
{
    if (!m_http) m_http = new HttpClient(this);
    return *m_http;
}

QCoro::Task<DiagFlushResult> DiagWorker::upload(QList<DiagSpool::Batch> batches, DiagDevice device)
{
    using Kind = DiagFlushResult::Kind;
    QPointer<DiagWorker> self(this);
    const std::optional<QString> token = co_await accessToken();
    if (!self || m_shuttingDown) co_return DiagFlushResult::of(Kind::failed);
    if (!token || token->isEmpty()) co_return DiagFlushResult::of(Kind::noToken);

    int sent = 0;
    for (const DiagSpool::Batch& batch : std::as_const(batches)) {
        const std::optional<DiagSpool::Contents> contents = spool().read(batch);
        const std::optional<QByteArray> body =
            contents ? DiagPayload::body(batch.id, now(), device, contents->events) : std::nullopt;
        if (!body) {
            spool().remove(batch);
            continue;
        }

        HttpRequest request(m_settings.endpoint);
        request.setHeader("Authorization", "Bearer " + token->toUtf8());
        request.setHeader("Content-Type", "application/json");
        const HttpResponse response =
            co_await HttpExchange::send(&http(), request, QByteArrayLiteral("POST"), *body, requestTimeout);
        if (!self || m_shuttingDown) co_return DiagFlushResult::of(Kind::failed);

        const std::optional<int> status = response.isHttp() ? std::optional(response.status) : std::nullopt;
        const auto retryAfterField = response.findHeader("Retry-After");
        const std::optional<QString> retryAfter =
            retryAfterField ? std::optional(QString::fromLatin1(*retryAfterField)) : std::nullopt;
        const std::optional<QByteArray> answer = status ? std::optional(response.body) : std::nullopt;
        qCInfo(lcDiag, "upload batch status=%ld", long(status.value_or(-1)));

        const DiagUploadDecision decision = DiagUploadDecision::decide(status, answer, retryAfter);
        switch (decision.kind) {
        case DiagUploadDecision::Kind::remove:
            ++sent;
            spool().remove(batch);
            m_failures = 0;
            m_policy.backoffUntilMs = 0;
            if (decision.pauseFor) {
                setServerWait(*decision.pauseFor);
                co_return DiagFlushResult::sent(sent);
            }
            break;
        case DiagUploadDecision::Kind::keep: {
            ++m_failures;
            const qint64 delay = DiagBackoff::delay(m_failures);
            if (status == 429)
                setServerWait(decision.retryAfter.value_or(double(delay)));
            else
                m_policy.backoffUntilMs = now() + delay * 1000;
            if (sent >= 1) co_return DiagFlushResult::sent(sent);
            co_return DiagFlushResult::of(status == 429 ? Kind::serverBusy : Kind::failed);
        }
        case DiagUploadDecision::Kind::discard: spool().remove(batch); break;
        }
    }
    co_return sent >= 1 ? DiagFlushResult::sent(sent) : DiagFlushResult::of(Kind::nothingToSend);
}

void DiagWorker::setServerWait(double seconds)
{
    // Seconds since 1970: at 1000000 ms a wait of 30 gives 1030. The stored value lets start()
    // restore the pause after a restart.
    const double until = double(now()) / 1000.0 + seconds;
    m_policy.serverUntilMs = DiagFlushPolicy::pauseEndMs(until);
    m_defaults.setValue(QStringLiteral("diag.paused_until"), until);
}

QString DiagWorker::installID()
{
    const QString key = QStringLiteral("diag.install_id");
    const QString stored = m_defaults.value(key).toString();
    // A missing or malformed stored ID is replaced by a new one, which is saved so that later
    // uploads carry the same ID.
    if (std::optional<QString> id = DiagNames::normalizedItemID(stored)) return *id;
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    m_defaults.setValue(key, fresh);
    return fresh;
}

DiagDevice DiagWorker::makeDevice()
{
    return DiagDevice::make(installID(), QStringLiteral("linux"), DiagLog::appVersion(), DiagLog::appBuild(),
                            DiagLog::osVersion(), DiagLog::hardwareModel(), m_deviceName);
}
