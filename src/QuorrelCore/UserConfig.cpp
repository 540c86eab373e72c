/*
 * Converts the settings to and from JSON and turns raw stored values into usable ones. Reading is
 * all or nothing: one present key of the wrong type rejects the whole object, while absent
 * optional keys stay empty. Reading checks types, not ranges; separate functions clamp the history
 * limit and check the icon name. Writing leaves out empty fields, so a key that was absent stays
 * absent after a round trip.
 */
#include "QuorrelCore/UserConfig.h"

#include <QJsonArray>

#include <cmath>

namespace {

// Each reader returns false on a type mismatch; an absent (or null) key leaves the field empty.
bool readString(const QJsonObject& o, const char* key, std::optional<QString>& out)
{
    const auto v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return true;
    if (!v.isString()) return false;
    out = v.toString();
    return true;
}

bool readBool(const QJsonObject& o, const char* key, std::optional<bool>& out)
{
    const auto v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return true;
    if (!v.isBool()) return false;
    out = v.toBool();
    return true;
}

bool readInteger(const QJsonObject& o, const char* key, std::optional<qint64>& out)
{
    const auto v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return true;
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    // Whole numbers up to 2^53, about 9.007e15, are exact in a double, and the limit stays just
    // below that, so the cast loses nothing. 50.0 is read as 50, while 50.5 and 1e300 are type
    // mismatches.
    if (!std::isfinite(d) || std::trunc(d) != d || std::abs(d) > 9.0e15) return false;
    out = qint64(d);
    return true;
}

bool readStringList(const QJsonObject& o, const char* key, std::optional<QStringList>& out)
{
    const auto v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) return true;
    if (!v.isArray()) return false;
    // Built aside, so a list with one element that isn't a string fails without leaving a partial
    // result in `out`.
    QStringList list;
    for (const auto& element : v.toArray()) {
        if (!element.isString()) return false;
        list.append(element.toString());
    }
    out = list;
    return true;
}

// An empty optional writes no key at all, not a null. String lists take their own branch because a
// QJsonValue can't be made from a QStringList directly.
template <typename T>
void write(QJsonObject& o, const char* key, const std::optional<T>& value)
{
    if (!value) return;
    if constexpr (std::is_same_v<T, QStringList>)
        o.insert(QLatin1String(key), QJsonArray::fromStringList(*value));
    else
        o.insert(QLatin1String(key), *value);
}

} // namespace

QJsonObject UserConfig::toJson() const
{
    // The required keys are written even when their strings are empty; fromJson accepts empty
    // strings and rejects only absent or null ones.
    QJsonObject o{
        {QStringLiteral("supabaseURL"), supabaseURL},
        {QStringLiteral("supabaseAnonKey"), supabaseAnonKey},
        {QStringLiteral("userID"), userID},
    };
    write(o, "deviceName", deviceName);
    write(o, "syncText", syncText);
    write(o, "syncImages", syncImages);
    write(o, "encryptionEnabled", encryptionEnabled);
    write(o, "historyLimit", historyLimit);
    write(o, "syncEnabled", syncEnabled);
    write(o, "hotKeyKeyCode", hotKeyKeyCode);
    write(o, "hotKeyModifiers", hotKeyModifiers);
    write(o, "showMainHotKeyKeyCode", showMainHotKeyKeyCode);
    write(o, "showMainHotKeyModifiers", showMainHotKeyModifiers);
    write(o, "clearHistoryHotKeyKeyCode", clearHistoryHotKeyKeyCode);
    write(o, "clearHistoryHotKeyModifiers", clearHistoryHotKeyModifiers);
    write(o, "plainPasteHotKeyKeyCode", plainPasteHotKeyKeyCode);
    write(o, "plainPasteHotKeyModifiers", plainPasteHotKeyModifiers);
    write(o, "captureText", captureText);
    write(o, "captureImages", captureImages);
    write(o, "captureFiles", captureFiles);
    write(o, "excludedBundleIDs", excludedBundleIDs);
    write(o, "statusIconName", statusIconName);
    write(o, "diagnosticsEnabled", diagnosticsEnabled);
    return o;
}

std::optional<UserConfig> UserConfig::fromJson(const QJsonObject& o)
{
    UserConfig c;
    // The readers report an absent key as success, so the required strings go through optionals
    // first: only an optional that is still empty reveals a missing key.
    std::optional<QString> url, key, user;
    if (!readString(o, "supabaseURL", url) || !readString(o, "supabaseAnonKey", key) || !readString(o, "userID", user))
        return std::nullopt;
    if (!url || !key || !user) return std::nullopt;
    c.supabaseURL = *url;
    c.supabaseAnonKey = *key;
    c.userID = *user;
    // The chain stops at the first mismatch, and the half-filled `c` is then discarded. A new
    // field has to be added both here and in toJson, or its value is lost in a load and save. Keys
    // that no reader asks for are ignored, so they don't come back out of toJson.
    const bool ok = readString(o, "deviceName", c.deviceName) && readBool(o, "syncText", c.syncText)
        && readBool(o, "syncImages", c.syncImages) && readBool(o, "encryptionEnabled", c.encryptionEnabled)
        && readInteger(o, "historyLimit", c.historyLimit) && readBool(o, "syncEnabled", c.syncEnabled)
        && readInteger(o, "hotKeyKeyCode", c.hotKeyKeyCode) && readInteger(o, "hotKeyModifiers", c.hotKeyModifiers)
        && readInteger(o, "showMainHotKeyKeyCode", c.showMainHotKeyKeyCode)
        && readInteger(o, "showMainHotKeyModifiers", c.showMainHotKeyModifiers)
        && readInteger(o, "clearHistoryHotKeyKeyCode", c.clearHistoryHotKeyKeyCode)
        && readInteger(o, "clearHistoryHotKeyModifiers", c.clearHistoryHotKeyModifiers)
        && readInteger(o, "plainPasteHotKeyKeyCode", c.plainPasteHotKeyKeyCode)
        && readInteger(o, "plainPasteHotKeyModifiers", c.plainPasteHotKeyModifiers)
        && readBool(o, "captureText", c.captureText) && readBool(o, "captureImages", c.captureImages)
        && readBool(o, "captureFiles", c.captureFiles) && readStringList(o, "excludedBundleIDs", c.excludedBundleIDs)
        && readString(o, "statusIconName", c.statusIconName) && readBool(o, "diagnosticsEnabled", c.diagnosticsEnabled);
    if (!ok) return std::nullopt;
    return c;
}

// The pair refers to members of this object: assigning through it changes the config, and it must
// not outlive the config.
std::pair<std::optional<qint64>&, std::optional<qint64>&> UserConfig::bindingFields(HotKeyAction action)
{
    switch (action) {
    case HotKeyAction::showMain: return {showMainHotKeyKeyCode, showMainHotKeyModifiers};
    case HotKeyAction::clearHistory: return {clearHistoryHotKeyKeyCode, clearHistoryHotKeyModifiers};
    case HotKeyAction::plainPaste: return {plainPasteHotKeyKeyCode, plainPasteHotKeyModifiers};
    case HotKeyAction::pasteMenu: break;
    }
    // The paste menu owns the fields without an action prefix. Its case breaks out of the switch
    // instead of returning there, so the function also has a result after the switch.
    return {hotKeyKeyCode, hotKeyModifiers};
}

std::pair<const std::optional<qint64>&, const std::optional<qint64>&>
UserConfig::bindingFields(HotKeyAction action) const
{
    // The non-const overload only forms references, so nothing is written through the cast, and
    // the return type puts the const back. This keeps the mapping from action to fields in one
    // place.
    auto fields = const_cast<UserConfig*>(this)->bindingFields(action);
    return {fields.first, fields.second};
}

int clampedHistoryLimit(qint64 limit)
{
    // Clamped in 64 bits before narrowing, so a large stored number can't wrap around: 5000000000
    // gives 500, and -3 gives 10.
    return int(std::clamp<qint64>(limit, minimumHistoryLimit, maximumHistoryLimit));
}

// The order matters: validatedStatusIcon falls back to the first entry, so the list must not
// become empty either. It is built once, on the first call.
const QStringList& allowedStatusIcons()
{
    static const QStringList icons{QStringLiteral("doc.on.clipboard"), QStringLiteral("list.clipboard"),
                                   QStringLiteral("paperclip")};
    return icons;
}

QString validatedStatusIcon(const std::optional<QString>& name)
{
    // The match is exact and case-sensitive; an absent name and an unknown one both end at the
    // fallback.
    if (name && allowedStatusIcons().contains(*name)) return *name;
    return allowedStatusIcons().first();
}

QString deviceNameFromHostName(const QString& hostName, const QString& fallback)
{
    const QString label = hostName.section(u'.', 0, 0);
    // The first label is empty for an empty host name and for one that begins with a dot.
    if (label.isEmpty()) return fallback;
    // Capitalise like a title: a letter that follows a non-letter starts a word.
    QString result;
    result.reserve(label.size());
    bool wordStart = true;
    for (const QChar c : label) {
        if (c.isLetter()) {
            result.append(wordStart ? c.toUpper() : c.toLower());
            wordStart = false;
        } else {
            result.append(c);
            // A digit doesn't start a new word, but other non-letters do: "office-pc2x.local"
            // becomes "Office-Pc2x".
            wordStart = !c.isDigit();
        }
    }
    return result;
}
