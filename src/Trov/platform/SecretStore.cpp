/*
 * Reads, writes and deletes secrets through QtKeychain jobs wrapped as coroutines, and watches the
 * Secret Service on the session bus for changes. Each operation makes its own job, waits in run()
 * for its finished signal and turns the job's error into a result, so the operations share no
 * state. The watcher is separate: it turns the bus signals and a change of the service's owner
 * into one changed() signal that does not say which item is meant.
 */
#include "SecretStore.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <memory>

namespace {

template <typename JobType>
std::unique_ptr<JobType> makeJob(const QString& account)
{
    auto job = std::make_unique<JobType>(SecretStore::service.toString());
    // The caller still reads error() and the data after finished, and the unique_ptr frees the
    // job, so the job must not delete itself as it does by default.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

// Starts the job from the event loop, after this coroutine is already waiting for its
// finished signal, so an answer given at once cannot be missed.
QCoro::Task<> run(QKeychain::Job* job)
{
    // The job is the timer's context, so the call is dropped if the job is gone first.
    QTimer::singleShot(0, job, [job] { job->start(); });
    co_await qCoro(job, &QKeychain::Job::finished);
}

SecretStore::Failure failureOf(const QKeychain::Job& job) { return {int(job.error()), job.errorString()}; }

} // namespace

namespace SecretStore {

QCoro::Task<Expected<std::optional<SecretBytes>, Failure>> read(QString account)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(account);
    co_await run(job.get());
    // A missing item is a success with an empty optional, so callers can tell it from a store that
    // failed.
    if (job->error() == QKeychain::EntryNotFound) co_return std::optional<SecretBytes>();
    if (job->error() != QKeychain::NoError) co_return failureOf(*job);
    co_return std::optional<SecretBytes>(SecretBytes(job->binaryData()));
}

QCoro::Task<Expected<void, Failure>> write(QString account, QByteArrayView secret)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(account);
    job->setBinaryData(secret.toByteArray());
    co_await run(job.get());
    if (job->error() != QKeychain::NoError) co_return failureOf(*job);
    co_return Expected<void, Failure>();
}

QCoro::Task<Expected<void, Failure>> remove(QString account)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(account);
    co_await run(job.get());
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) co_return failureOf(*job);
    co_return Expected<void, Failure>();
}

} // namespace SecretStore

SecretStoreWatcher::SecretStoreWatcher(QObject* parent)
    : QObject(parent)
{
    // Leaves isWatching() false, as does a missing session bus.
    if (!QCoreApplication::instance()) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    const QString secrets = QStringLiteral("org.freedesktop.secrets");
    const struct {
        const char* interface;
        const char* signal;
    } watched[] = {{"org.freedesktop.Secret.Collection", "ItemCreated"},
                   {"org.freedesktop.Secret.Collection", "ItemChanged"},
                   {"org.freedesktop.Secret.Collection", "ItemDeleted"},
                   {"org.freedesktop.Secret.Service", "CollectionCreated"},
                   {"org.freedesktop.Secret.Service", "CollectionChanged"},
                   {"org.freedesktop.Secret.Service", "CollectionDeleted"}};
    // In the loop, connect() stands to the left of && so that each signal is still subscribed
    // after one fails; a single failure leaves isWatching() false, though changed() may still come
    // from the others.
    bool all = true;
    for (const auto& [interface, signal] : watched) {
        // An empty path matches every collection object.
        all = bus.connect(secrets, QString(), QLatin1String(interface), QLatin1String(signal), this,
                          SLOT(onSignal(QDBusMessage)))
            && all;
    }
    auto* owner = new QDBusServiceWatcher(secrets, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this, &SecretStoreWatcher::changed);
    m_watching = all;
}

void SecretStoreWatcher::onSignal(const QDBusMessage&) { Q_EMIT changed(); }

// Compiled here rather than with the library's other meta-objects: trov-cli links this file
// without pulling in the whole engine (and Qt Gui with it).
#include "moc_SecretStore.cpp"
