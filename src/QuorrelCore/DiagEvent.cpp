/*
 * Turns diagnostic events into one-line JSON and back, renders them as short text for people, and
 * checks names, keys and item ids. jsonLine() writes by hand, with its top-level keys in
 * alphabetical order, and sends all text through DiagJson::appendString. fromJson() uses Qt's
 * parser, takes the keys in any order and rejects the whole line if a part it needs is missing or
 * has the wrong type. Neither direction applies the DiagNames rules, so those hold only where
 * callers ask for them.
 */
#include "DiagEvent.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>
#include <cstdio>

QString DiagLevels::rawValue(DiagLevel level)
{
    switch (level) {
    case DiagLevel::debug: return QStringLiteral("d");
    case DiagLevel::info: return QStringLiteral("i");
    case DiagLevel::warning: return QStringLiteral("w");
    case DiagLevel::error: return QStringLiteral("e");
    }
    return {};
}

// Must mirror rawValue(). The match is exact, so "W" or an empty string gives no level, and
// fromJson() then rejects the event.
std::optional<DiagLevel> DiagLevels::fromRaw(const QString& raw)
{
    if (raw == u"d") return DiagLevel::debug;
    if (raw == u"i") return DiagLevel::info;
    if (raw == u"w") return DiagLevel::warning;
    if (raw == u"e") return DiagLevel::error;
    return std::nullopt;
}

QString DiagValue::localDescription() const
{
    return std::visit(
        [](const auto& v) -> QString {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, qint64>) {
                return QString::number(v);
            } else if constexpr (std::is_same_v<T, double>) {
                char buffer[64];
                // Three significant digits are for reading only: 1234.5 becomes "1.23e+03". The
                // JSON form keeps full precision.
                std::snprintf(buffer, sizeof buffer, "%.3g", v);
                return QString::fromLatin1(buffer);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? QStringLiteral("true") : QStringLiteral("false");
            } else {
                return v;
            }
        },
        m_value);
}

std::optional<DiagValue> DiagValue::fromJson(const QJsonValue& value)
{
    if (value.isBool()) return DiagValue(value.toBool());
    if (value.isDouble()) {
        const double d = value.toDouble();
        const QVariant variant = value.toVariant();
        // Integers are taken directly, before the double is considered: 9007199254740993 would
        // turn into ...992 on the way through a double.
        if (variant.typeId() == QMetaType::LongLong) return DiagValue(variant.toLongLong());
        // Whole doubles become integers, so a double 5.0, written as "5", reads back as the
        // integer 5. The bound lies below 2^53, up to which a double holds whole numbers exactly,
        // and keeps the cast in range.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) return DiagValue(qint64(d));
        return DiagValue(d);
    }
    if (value.isString()) return DiagValue(value.toString());
    // Null, arrays and objects have no DiagValue form.
    return std::nullopt;
}

namespace {

void appendValue(QByteArray& out, const DiagValue& value)
{
    std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, qint64>) {
                out += QByteArray::number(v);
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no notation for NaN or infinity; a 0 keeps the line parseable.
                if (!std::isfinite(v)) {
                    out += '0';
                    return;
                }
                // The longest output, such as -1.2345678901234567e-308, takes 24 characters plus
                // the terminator.
                char buffer[40];
                // 17 significant digits read back to the same double.
                std::snprintf(buffer, sizeof buffer, "%.17g", v);
                out += buffer;
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else {
                DiagJson::appendString(out, v);
            }
        },
        value.storage());
}

} // namespace

// Escapes quotes, backslashes and control characters, so a line break inside a text cannot split
// the event's line. Other UTF-8 bytes pass through unchanged.
void DiagJson::appendString(QByteArray& out, const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out.reserve(out.size() + utf8.size() + 2);
    out += '"';
    for (const char c : utf8) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test,
        // breaking up every non-ASCII character.
        const auto u = static_cast<unsigned char>(c);
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

std::optional<QByteArray> DiagEvent::jsonLine() const
{
    QByteArray out;
    out.reserve(96);
    out += "{\"e\":";
    DiagJson::appendString(out, e);
    // An absent f leaves the key out, while an empty one is written as {}, and fromJson() keeps
    // the two apart.
    if (f) {
        out += ",\"f\":{";
        bool first = true;
        for (const auto& [key, value] : *f) {
            if (!first) out += ',';
            first = false;
            DiagJson::appendString(out, key);
            out += ':';
            appendValue(out, value);
        }
        out += '}';
    }
    if (i) {
        out += ",\"i\":";
        DiagJson::appendString(out, *i);
    }
    out += ",\"l\":\"";
    out += DiagLevels::rawValue(l).toLatin1();
    out += '"';
    if (n) {
        out += ",\"n\":";
        out += QByteArray::number(*n);
    }
    out += ",\"t\":";
    out += QByteArray::number(t);
    out += '}';
    return out;
}

QString DiagEvent::localDescription() const
{
    // Gives, for example, "[w] sync.retry x3 ms=12"; a count of 1 is not shown.
    QString text = u'[' + DiagLevels::rawValue(l) + QStringLiteral("] ") + e;
    if (i) text += QStringLiteral(" item=") + *i;
    if (n && *n > 1) text += QStringLiteral(" x") + QString::number(*n);
    if (f) {
        for (const auto& [key, value] : *f) text += u' ' + key + u'=' + value.localDescription();
    }
    return text;
}

std::optional<DiagEvent> DiagEvent::fromJson(const QByteArray& line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue tValue = object.value(u"t");
    const QJsonValue eValue = object.value(u"e");
    // A missing or non-text "l" turns into an empty string here, which is no level.
    const std::optional<DiagLevel> level = DiagLevels::fromRaw(object.value(u"l").toString());
    if (!tValue.isDouble() || !eValue.isString() || !level) return std::nullopt;

    DiagEvent event;
    event.t = tValue.toInteger();
    event.e = eValue.toString();
    event.l = *level;
    // The optional keys may be absent, but a present one must have its type: "i":null is contained
    // yet not a string, so the line is rejected.
    if (object.contains(u"i")) {
        if (!object.value(u"i").isString()) return std::nullopt;
        event.i = object.value(u"i").toString();
    }
    if (object.contains(u"n")) {
        if (!object.value(u"n").isDouble()) return std::nullopt;
        event.n = object.value(u"n").toInteger();
    }
    if (object.contains(u"f")) {
        const QJsonValue fValue = object.value(u"f");
        if (!fValue.isObject()) return std::nullopt;
        DiagFields fields;
        const QJsonObject fObject = fValue.toObject();
        for (auto it = fObject.begin(); it != fObject.end(); ++it) {
            const std::optional<DiagValue> value = DiagValue::fromJson(it.value());
            // One unusable value discards the whole event, not just that field.
            if (!value) return std::nullopt;
            fields.emplace(it.key(), *value);
        }
        event.f = std::move(fields);
    }
    return event;
}

namespace {

// Whole-text match: "$" alone would also accept a trailing line break.
QRegularExpression wholeText(const char* pattern)
{
    QRegularExpression expression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
    Q_ASSERT(expression.isValid());
    // Compiles the pattern now; the callers keep the expression in a static, so this happens once
    // for each pattern.
    expression.optimize();
    return expression;
}

} // namespace

bool DiagNames::isValidName(const QString& name)
{
    // One letter plus 1 to 47 more characters: names are 2 to 48 long, so "a" fails.
    static const QRegularExpression nameRegex = wholeText("[a-z][a-z0-9_.]{1,47}");
    return nameRegex.match(name).hasMatch();
}

bool DiagNames::isValidKey(const QString& key)
{
    // Keys may be a single letter, have at most 32 characters and, unlike names, contain no dot.
    static const QRegularExpression keyRegex = wholeText("[a-z][a-z0-9_]{0,31}");
    return keyRegex.match(key).hasMatch();
}

std::optional<QString> DiagNames::normalizedItemID(const std::optional<QString>& text)
{
    static const QRegularExpression uuidRegex =
        wholeText("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    if (!text) return std::nullopt;
    // Lowering comes before the match because the pattern knows only a to f; an upper-case id is
    // thus accepted and returned in lower case. Braces or surrounding spaces make it fail.
    const QString lower = text->toLower();
    if (!uuidRegex.match(lower).hasMatch()) return std::nullopt;
    return lower;
}
