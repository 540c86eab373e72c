#pragma once

#include "Expected.h"
#include "TrovError.h"

#include <QString>
#include <QUrl>

// The checked service address and public key of the backend.
class BackendConfiguration {
public:
    // https only; plain http only for localhost or 127.0.0.1 and only when `allowLocalTesting`.
    // No user, password, query or fragment. The stored address has no trailing "/", so every
    // address derived from it is built the same way. Fails with notConfigured.
    static Expected<BackendConfiguration, TrovError> create(const QString& url, const QString& publicKey,
                                                            bool allowLocalTesting);

    // TROV_ALLOW_LOCAL_BACKEND=1 in the environment.
    static bool localTestingAllowed();

    QUrl url() const { return m_url; }
    QString publicKey() const { return m_publicKey; }

    // The service address followed by `path` ("/rest/v1/clipboard"); query items are added by the caller.
    QUrl endpoint(const QString& path) const;
    // The same for the realtime socket: wss, or ws for an accepted plain-http address.
    QUrl realtimeEndpoint(const QString& path) const;

    // The address of an attachment object may be fetched with the user's credentials only
    // when it is on this service (scheme, host, port) and, once fully decoded, names an
    // object in the user's folder of the bucket. The caller fetches exactly the returned URL.
    // Fails with unsafeFile.
    Expected<QUrl, TrovError> attachmentURL(const QString& text, const QString& userID) const;

private:
    BackendConfiguration(QUrl url, QString publicKey)
        : m_url(std::move(url))
        , m_publicKey(std::move(publicKey))
    {
    }

    QUrl m_url;
    QString m_publicKey;
};
