#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <variant>

enum class DiagLevel { debug, info, warning, error };

namespace DiagLevels {
QString rawValue(DiagLevel level); // "d", "i", "w", "e"
std::optional<DiagLevel> fromRaw(const QString& raw);
} // namespace DiagLevels

// One typed field value of an event: integer, double, bool or string.
class DiagValue {
public:
    using Storage = std::variant<qint64, double, bool, QString>;

    DiagValue(int v)
        : m_value(qint64(v))
    {
    }
    DiagValue(long v)
        : m_value(qint64(v))
    {
    }
    DiagValue(long long v)
        : m_value(qint64(v))
    {
    }
    DiagValue(unsigned v)
        : m_value(qint64(v))
    {
    }
    DiagValue(unsigned long v)
        : m_value(qint64(v))
    {
    }
    DiagValue(unsigned long long v)
        : m_value(qint64(v))
    {
    }
    DiagValue(double v)
        : m_value(v)
    {
    }
    DiagValue(bool v)
        : m_value(v)
    {
    }
    DiagValue(const QString& v)
        : m_value(v)
    {
    }
    DiagValue(QString&& v)
        : m_value(std::move(v))
    {
    }
    DiagValue(const char* v)
        : m_value(QString::fromUtf8(v))
    {
    }

    bool isInt() const { return std::holds_alternative<qint64>(m_value); }
    bool isDouble() const { return std::holds_alternative<double>(m_value); }
    bool isBool() const { return std::holds_alternative<bool>(m_value); }
    bool isString() const { return std::holds_alternative<QString>(m_value); }
    qint64 toInt() const { return std::get<qint64>(m_value); }
    double toDouble() const { return std::get<double>(m_value); }
    bool toBool() const { return std::get<bool>(m_value); }
    const QString& toString() const { return std::get<QString>(m_value); }
    const Storage& storage() const { return m_value; }

    // Human form: decimal integer, "%.3g" double, "true"/"false", the string unchanged.
    QString localDescription() const;
    // Tries bool, then integer, then double, then string.
    static std::optional<DiagValue> fromJson(const QJsonValue& value);

    friend bool operator==(const DiagValue&, const DiagValue&) = default;

private:
    Storage m_value;
};

// Sorted by key, so JSON and human forms list fields in ascending order.
using DiagFields = std::map<QString, DiagValue>;

struct DiagEvent {
    qint64 t = 0;                  // ms since 1970 UTC
    QString e;                     // name
    DiagLevel l = DiagLevel::info; // level
    std::optional<QString> i;      // item id, lower-case UUID text
    std::optional<qint64> n;       // count of folded events
    std::optional<DiagFields> f;   // fields

    const QString& name() const { return e; }
    DiagLevel level() const { return l; }

    // Compact JSON object with sorted keys, without line terminator.
    std::optional<QByteArray> jsonLine() const;
    QString localDescription() const;
    static std::optional<DiagEvent> fromJson(const QByteArray& line);

    friend bool operator==(const DiagEvent&, const DiagEvent&) = default;
};

// Naming rules of events and field keys.
namespace DiagNames {
inline constexpr int maxFields = 24;
bool isValidName(const QString& name);
bool isValidKey(const QString& key);
std::optional<QString> normalizedItemID(const std::optional<QString>& text);
} // namespace DiagNames

namespace DiagJson {
// Appends `text` as a JSON string literal ("/" and non-ASCII unescaped).
void appendString(QByteArray& out, const QString& text);
} // namespace DiagJson
