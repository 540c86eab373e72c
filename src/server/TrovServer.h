#pragma once

#include "AuthEndpoints.h"
#include "RealtimeHub.h"
#include "RestService.h"
#include "ServerContext.h"
#include "StorageService.h"
#include "WebService.h"

#include <QAbstractHttpServer>
#include <QHash>

class QHttpServerResponder;

// The HTTP front: the gateway's API-key check, routing to the services,
// websocket upgrades for realtime, and the test hooks under /_test/.
class TrovServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    explicit TrovServer(ServerContext& context);

    // Listens and returns the base URL, or an empty string.
    QString start();

    HttpReply route(const HttpRequest& request);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    HttpReply broadcastOverHttp(const HttpRequest& request, const QString& route, const Caller& caller);
    HttpReply testHook(const HttpRequest& request, const QString& path);
    void respond(const QHttpServerRequest& request, QTcpSocket* socket);
    static void write(QHttpServerResponder& responder, const HttpReply& reply);

    // A scripted fault for the next `count` requests on a path (a test hook).
    struct Fault {
        int count = 0;
        int status = 0;       // 0: answer normally after the delay
        int delayMs = 0;
        QByteArray body;
    };

    ServerContext& m_context;
    AuthEndpoints m_auth;
    RestService m_rest;
    StorageService m_storage;
    WebService m_web;
    RealtimeHub m_realtime;
    QHash<QString, Fault> m_faults;
};
