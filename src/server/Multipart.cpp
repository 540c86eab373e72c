/*
 * Reads multipart/form-data in two steps: boundary() takes the separator from the Content-Type
 * header, and parse() uses it to cut the body into parts. Each part records where its bytes lie in
 * the buffer, with or without a copy of them. Broken framing fails the whole parse, not just one
 * part.
 */
#include "Multipart.h"

namespace Multipart {

std::optional<QByteArray> boundary(const QByteArray& contentType)
{
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data")) return std::nullopt;
    for (const QByteArray& parameter : contentType.split(';')) {
        const QByteArray trimmed = parameter.trimmed();
        if (trimmed.toLower().startsWith("boundary=")) {
            QByteArray value = trimmed.mid(9);
            // Turns "abc" in quotes into abc; the size check keeps a lone quote from counting as
            // both ends. Only the parameter's name ignores case, since the boundary itself must
            // match the body exactly.
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            if (!value.isEmpty()) return value;
        }
    }
    return std::nullopt;
}

static QByteArray parameterOf(const QByteArray& header, const QByteArray& name)
{
    const QByteArray key = name + "=\"";
    qsizetype start = 0;
    while ((start = header.indexOf(key, start)) >= 0) {
        // "name" must not match the tail of "filename".
        if (start == 0 || header[start - 1] == ' ' || header[start - 1] == ';') {
            const qsizetype end = header.indexOf('"', start + key.size());
            return end < 0 ? QByteArray() : header.mid(start + key.size(), end - start - key.size());
        }
        start += key.size();
    }
    return {};
}

std::optional<QList<Part>> parse(const QByteArray& body, const QByteArray& boundary, bool copyBodies)
{
    const QByteArray delimiter = "--" + boundary;
    QList<Part> parts;
    qsizetype position = body.indexOf(delimiter);
    if (position < 0) return std::nullopt;
    while (true) {
        // Each round starts with position on a delimiter. Two dashes after it end the body, a line
        // break opens another part, and anything else is malformed.
        position += delimiter.size();
        if (body.mid(position, 2) == "--") return parts;
        if (body.mid(position, 2) != "\r\n") return std::nullopt;
        position += 2;
        const qsizetype headersEnd = body.indexOf("\r\n\r\n", position);
        if (headersEnd < 0) return std::nullopt;
        Part part;
        if (headersEnd - position > 16 * 1024) return std::nullopt;
        for (const QByteArray& line : body.mid(position, headersEnd - position).split('\n')) {
            const QByteArray trimmed = line.trimmed();
            const qsizetype colon = trimmed.indexOf(':');
            // A header line without a colon is skipped and does not fail the parse.
            if (colon < 0) continue;
            const QByteArray name = trimmed.left(colon).trimmed().toLower();
            const QByteArray value = trimmed.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = parameterOf(value, "name");
                part.isFile = value.contains("filename=");
                part.fileName = parameterOf(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        // The line break before a delimiter belongs to the delimiter, so a file's own final line
        // break survives. With headersEnd 40 and next 46, the body starts at 44 and is 2 bytes
        // long.
        const qsizetype next = body.indexOf("\r\n" + delimiter, headersEnd + 4);
        if (next < 0) return std::nullopt;
        part.offset = headersEnd + 4;
        part.size = next - headersEnd - 4;
        if (copyBodies) part.body = body.mid(part.offset, part.size);
        parts.append(part);
        if (parts.size() > 100) return std::nullopt;
        // Steps over that line break, back onto the delimiter's dashes.
        position = next + 2;
    }
}

} // namespace Multipart
