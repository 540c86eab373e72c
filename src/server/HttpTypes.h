#pragma once

#include <functional>
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

// Transport-free view of one HTTP exchange, so every service can be driven
// without sockets.
struct HttpRequest {
    QByteArray method;                            // upper case
    QString path;                                 // percent-decoded
    QByteArray rawQuery;                          // as sent, without "?"
    QList<QPair<QByteArray, QByteArray>> headers; // names lower case
    QByteArray body;
    QString bodyFile; // when set, the body is in this file instead (large uploads)
    QString client;   // the peer's address, for per-client limits

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& h : headers) {
            if (h.first == name) return h.second;
        }
        return {};
    }
    bool hasHeader(const QByteArray& name) const
    {
        for (const auto& h : headers) {
            if (h.first == name) return true;
        }
        return false;
    }
};

struct HttpReply {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString bodyFile; // when set, the body is sent from this file (stored objects)
    // When set, the answer is not ready yet (a mail being sent): the server calls it with a
    // function that takes the answer once it is; the fields above are unused then.
    std::function<void(std::function<void(const HttpReply&)>)> deferred;

    HttpReply& header(const QByteArray& name, const QByteArray& value)
    {
        headers.append({name, value});
        return *this;
    }

    static HttpReply json(int status, const QJsonObject& object)
    {
        HttpReply reply{status, {}, QJsonDocument(object).toJson(QJsonDocument::Compact)};
        reply.header("Content-Type", "application/json");
        return reply;
    }
    static HttpReply json(int status, const QByteArray& body, const QByteArray& type = "application/json")
    {
        HttpReply reply{status, {}, body};
        reply.header("Content-Type", type);
        return reply;
    }
    static HttpReply empty(int status) { return HttpReply{status, {}, {}}; }

    // A JSON object whose keys keep the given order (QJsonObject sorts them).
    static HttpReply orderedJson(int status, const QList<QPair<QString, QJsonValue>>& members)
    {
        auto encode = [](const QJsonValue& value) {
            const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
            return wrapped.mid(1, wrapped.size() - 2);
        };
        QByteArray body = "{";
        for (const auto& [key, value] : members) {
            if (body.size() > 1) body += ',';
            body += encode(key) + ':' + encode(value);
        }
        return json(status, body + '}');
    }
};
