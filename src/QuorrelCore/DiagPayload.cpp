/*
 * Builds the JSON body of one upload from a device block and event lines that are already
 * serialized. The text is joined by hand instead of through a JSON document, so the event lines
 * keep their exact bytes and the keys keep the order written here. DiagDevice::make applies the
 * limits, and json() writes whatever the fields hold.
 */
#include "DiagPayload.h"

#include "DiagEvent.h"
#include "DiagSanitizer.h"

#include <QJsonDocument>
#include <QRegularExpression>

DiagDevice DiagDevice::make(const QString& installID, const QString& platform, const QString& appVersion,
                            const QString& appBuild, const QString& osVersion, const QString& model,
                            const QString& name)
{
    static const QRegularExpression controlChars(QStringLiteral(R"([\p{Cc}\p{Cf}])"));
    const auto cut = [](const QString& text) { return DiagSanitizer::firstCharacters(text, 64); };
    QString cleanName = name;
    // Stripped before the cut, so removed characters do not use up any of the 64.
    cleanName.remove(controlChars);
    return DiagDevice{installID.toLower(), platform,   cut(appVersion), cut(appBuild),
                      cut(osVersion),      cut(model), cut(cleanName)};
}

QByteArray DiagDevice::json() const
{
    QByteArray out;
    const auto field = [&out](const char* key, const QString& value, bool last = false) {
        out += '"';
        out += key;
        out += "\":";
        DiagJson::appendString(out, value);
        if (!last) out += ',';
    };
    out += '{';
    // The sorted order exists only through the order of these calls. A new key belongs in its
    // alphabetical place, and only the final call passes true, which leaves out the comma.
    field("app_build", app_build);
    field("app_version", app_version);
    field("install_id", install_id);
    field("model", model);
    field("name", name);
    field("os_version", os_version);
    field("platform", platform, true);
    out += '}';
    return out;
}

std::optional<QByteArray> DiagPayload::body(const QString& batchID, qint64 sentAt, const DiagDevice& device,
                                            const QList<QByteArray>& events)
{
    QByteArray lines;
    int taken = 0;
    for (const QByteArray& line : events) {
        if (taken >= maxEvents) break;
        // A line torn by a crash while it was appended can still start with "{" and end with "}"
        // (the next line completes it); one such line would make the server refuse the whole body.
        if (line.isEmpty() || line.front() != '{' || line.back() != '}') continue;
        if (!QJsonDocument::fromJson(line).isObject()) continue;
        // The comma depends on lines taken, not lines seen, so skipped lines neither leave a stray
        // comma nor count towards maxEvents.
        if (taken > 0) lines += ',';
        lines += line;
        ++taken;
    }
    if (taken == 0) return std::nullopt;
    QByteArray out;
    out.reserve(lines.size() + 400);
    out += R"({"v":1,"batch_id":)";
    DiagJson::appendString(out, batchID.toLower());
    out += R"(,"sent_at":)";
    out += QByteArray::number(sentAt);
    out += R"(,"device":)";
    out += device.json();
    out += R"(,"events":[)";
    out += lines;
    out += "]}";
    return out;
}
