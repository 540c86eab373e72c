#pragma once

#include "AuthEndpoints.h"
#include "CorsPolicy.h"
#include "HttpFront.h"
#include "RealtimeHub.h"
#include "RestService.h"
#include "ServerContext.h"
#include "StorageService.h"
#include "WebService.h"

#include <QHash>

// The gateway: the API-key check, body limits decided on the head alone, routing to the
// services, websocket upgrades for realtime, and the test hooks under /_test/.
class TrovServer : public QObject {
    Q_OBJECT
public:
    explicit TrovServer(ServerContext& context);

    // Listens and returns the base URL, or an empty string.
    QString start();

    // The answer to a request, readable by the pages of allowed origins.
    HttpReply route(const HttpRequest& request);

    // Largest body of a request that is not an upload or a diagnostics batch.
    static constexpr qint64 maxSmallBody = 64 * 1024;
    static constexpr qint64 maxRowsBody = 4 * 1024 * 1024;
    // Room for the form fields around an uploaded file.
    static constexpr qint64 formOverhead = 1024 * 1024;

private:
    // The refusal a request gets from its head alone (key, token, hooks switch), if any.
    std::optional<HttpReply> gate(const HttpRequest& request);
    HttpReply dispatch(const HttpRequest& request);
    HttpAdmission admit(const HttpRequest& request);
    bool acceptUpgrade(const HttpRequest& request);
    void serve(const HttpRequest& request, std::shared_ptr<HttpResponder> responder);
    static void answer(const HttpReply& reply, const std::shared_ptr<HttpResponder>& responder);
    HttpReply broadcastOverHttp(const HttpRequest& request, const QString& route, const Caller& caller);
    HttpReply testHook(const HttpRequest& request, const QString& path);

    // A scripted fault for the next `count` requests on a path (a test hook).
    struct Fault {
        int count = 0;
        int status = 0; // 0: answer normally after the delay
        int delayMs = 0;
        QByteArray body;
    };

    ServerContext& m_context;
    HttpFront m_front;
    RowWriter m_writer;
    AuthEndpoints m_auth;
    RestService m_rest;
    StorageService m_storage;
    WebService m_web;
    RealtimeHub m_realtime;
    CorsPolicy m_cors;
    QHash<QString, Fault> m_faults;
};
