#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

// multipart/form-data bodies, as storage clients send files and blobs.
namespace Multipart {

struct Part {
    QByteArray name;        // the form field name (may be empty)
    QByteArray fileName;    // present for file parts
    QByteArray contentType;
    QByteArray body;
    bool isFile = false;
};

// The boundary from a Content-Type header, or nullopt when it is not multipart/form-data.
std::optional<QByteArray> boundary(const QByteArray& contentType);

// Splits the body into parts; nullopt when it is malformed.
std::optional<QList<Part>> parse(const QByteArray& body, const QByteArray& boundary);

}
