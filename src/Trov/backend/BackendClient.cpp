/*
 * Builds one transport over `m_http` for the auth, table and storage clients; the last two get
 * their bearer token from the auth client through a callback, while realtime gets its own endpoint
 * and the same key.
 */
#include "backend/BackendClient.h"

#include "TrovCore/BackendConfiguration.h"

#include <QPointer>

namespace {

// Takes the pointer by value so the suspended coroutine holds its own copy, independent of the
// lambda that started it.
QCoro::Task<Expected<QString, BackendError>> accessTokenOf(QPointer<AuthClient> auth)
{
    if (!auth) co_return BackendError::missingSession();
    const auto session = co_await auth->session();
    if (!session) co_return session.error();
    co_return session->accessToken;
}

} // namespace

BackendClient::BackendClient(const BackendConfiguration& configuration, AuthSessionStorage* sessionStorage,
                             Options options, QObject* parent)
    : QObject(parent)
    , m_url(configuration.url())
{
    const BackendTransport transport(configuration.url(), configuration.publicKey(), &m_http);
    m_auth = new AuthClient(transport, sessionStorage, options.auth, this);
    QPointer<AuthClient> auth(m_auth);
    // Table and storage requests run as the signed-in user, refreshing an expired session first.
    auto token = [auth]() { return accessTokenOf(auth); };
    m_rest = std::make_unique<RestClient>(transport, token);
    m_storage = std::make_unique<StorageClient>(transport, token);
    // No user token is handed over here; joins carry the one given to RealtimeClient::setAuth().
    m_realtime = new RealtimeClient(configuration.realtimeEndpoint(QStringLiteral("/realtime/v1")),
                                    configuration.publicKey(), options.realtime, this);
    // Tied to signedOut rather than sessionChanged, so a token refresh leaves the socket open.
    if (options.disconnectRealtimeOnSessionLoss) {
        QObject::connect(m_auth, &AuthClient::signedOut, m_realtime, &RealtimeClient::disconnect);
    }
}
