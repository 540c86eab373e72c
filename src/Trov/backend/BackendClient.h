#pragma once

#include "backend/AuthClient.h"
#include "backend/RealtimeClient.h"
#include "TrovCore/backend/RestClient.h"
#include "TrovCore/backend/StorageClient.h"

#include "TrovCore/HttpClient.h"

#include <QObject>
#include <QUrl>

#include <memory>

class BackendConfiguration;

// Our client of the hosted backend: auth, tables, storage and realtime on one service
// address and public key (already checked by BackendConfiguration).
class BackendClient : public QObject {
    Q_OBJECT
public:
    struct Options {
        AuthClient::Options auth;
        RealtimeOptions realtime;
        // Read once, in the constructor. RealtimeClient::disconnect also cancels a pending
        // reconnect.
        bool disconnectRealtimeOnSessionLoss = true;
    };

    BackendClient(const BackendConfiguration& configuration, AuthSessionStorage* sessionStorage, Options options,
                  QObject* parent = nullptr);

    AuthClient& auth() { return *m_auth; }
    RestClient& rest() { return *m_rest; }
    StorageClient& storage() { return *m_storage; }
    RealtimeClient& realtime() { return *m_realtime; }
    const QUrl& url() const { return m_url; }

private:
    QUrl m_url;
    HttpClient m_http;
    // This and m_realtime are QObject children, deleted by the base class after the members,
    // m_network included, are gone. m_rest and m_storage are destroyed before m_network because
    // they are declared after it.
    AuthClient* m_auth;
    std::unique_ptr<RestClient> m_rest;
    std::unique_ptr<StorageClient> m_storage;
    RealtimeClient* m_realtime;
};
