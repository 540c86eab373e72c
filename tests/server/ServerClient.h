/*
 * Sends requests to the server of a TrovServerFixture and hands back status, body and headers as a
 * plain value. Tests mostly use send(), which waits for the answer, while start() returns the
 * running reply for those that need to watch or abort it. as() builds the authentication headers,
 * and signIn() chains both steps of the mailed code login.
 */
#pragma once

#include "TrovServerFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>

// Plain HTTP against a running trov-server, for tests.
struct ServerAnswer {
    // Stays 0 when no HTTP response arrived, for example after a refused connection.
    int status = 0;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;

    // A body that is not a JSON object gives an empty object.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    QByteArray header(const QByteArray& name) const
    {
        // Header names are compared without case; the first match wins.
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
        }
        return {};
    }
};

class ServerClient {
public:
    explicit ServerClient(TrovServerFixture& server)
        : m_server(server)
    {
    }

    // The caller has to delete the reply; otherwise it lives as long as m_network.
    QNetworkReply* start(const QByteArray& method, const QString& path, const QByteArray& body = {},
                         const QList<QPair<QByteArray, QByteArray>>& headers = {})
    {
        QNetworkRequest request(QUrl(m_server.url() + path));
        // Redirects are not followed, so tests see the 3xx answer itself.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        for (const auto& [name, value] : headers) request.setRawHeader(name, value);
        return m_network.sendCustomRequest(request, method, body);
    }

    ServerAnswer send(const QByteArray& method, const QString& path, const QByteArray& body = {},
                      const QList<QPair<QByteArray, QByteArray>>& headers = {})
    {
        QNetworkReply* reply = start(method, path, body, headers);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // A reply that has already finished emits no further signal, and waiting would use up the
        // full 15 seconds.
        if (!reply->isFinished()) finished.wait(15000);
        ServerAnswer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
                            reply->rawHeaderPairs()};
        reply->deleteLater();
        return answer;
    }

    // Headers of a request as the given user (or with the anon key when token is empty).
    QList<QPair<QByteArray, QByteArray>> as(const QString& token = {}) const
    {
        const QByteArray bearer = (token.isEmpty() ? m_server.anonKey() : token).toUtf8();
        return {{"apikey", m_server.anonKey().toUtf8()}, {"Authorization", "Bearer " + bearer}};
    }

    // Signs a user in with the mailed code; returns the session object.
    QJsonObject signIn(const QString& email)
    {
        send("POST", "/auth/v1/otp", QJsonDocument(QJsonObject{{"email", email}}).toJson(), as());
        // Read after the first request has returned, since that request triggers the mail.
        const QString otp = m_server.lastOtp(email);
        return send("POST", "/auth/v1/verify",
                    QJsonDocument(QJsonObject{{"email", email}, {"token", otp}, {"type", "email"}}).toJson(), as())
            .json();
    }

    QNetworkAccessManager& network() { return m_network; }

private:
    TrovServerFixture& m_server;
    QNetworkAccessManager m_network;
};
