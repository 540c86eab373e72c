#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

// multipart/form-data bodies, as storage clients send files and blobs.
namespace Multipart {

struct Part {
    QByteArray name;     // the form field name (may be empty)
    QByteArray fileName; // present for file parts
    QByteArray contentType;
    QByteArray body;      // empty when parsed without copies
    qsizetype offset = 0; // where the body starts in the parsed buffer
    qsizetype size = 0;
    bool isFile = false;
};

// The boundary from a Content-Type header, or nullopt when it is not multipart/form-data.
std::optional<QByteArray> boundary(const QByteArray& contentType);

// Splits the body into parts; nullopt when it is malformed. Without copyBodies, parts
// only locate their bodies (for uploads too large to copy).
std::optional<QList<Part>> parse(const QByteArray& body, const QByteArray& boundary, bool copyBodies = true);

} // namespace Multipart
