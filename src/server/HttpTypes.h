#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

// Transport-free view of one HTTP exchange, so every service can be driven
// without sockets.
struct HttpRequest {
    QByteArray method;     // upper case
    QString path;          // percent-decoded
    QByteArray rawPath;    // as sent
    QByteArray rawQuery;   // as sent, without "?"
    QList<QPair<QByteArray, QByteArray>> headers; // names lower case
    QByteArray body;

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& h : headers) {
            if (h.first == name)
                return h.second;
        }
        return {};
    }
    bool hasHeader(const QByteArray& name) const
    {
        for (const auto& h : headers) {
            if (h.first == name)
                return true;
        }
        return false;
    }
};

struct HttpReply {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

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
};
