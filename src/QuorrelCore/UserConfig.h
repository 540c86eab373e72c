#pragma once

#include "QuorrelCore/HotKeyAction.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

// The contents of config.json. Optional members are keys that may be absent.
struct UserConfig {
    QString supabaseURL;
    QString supabaseAnonKey;
    QString userID;
    std::optional<QString> deviceName;
    std::optional<bool> syncText;
    std::optional<bool> syncImages;
    std::optional<bool> encryptionEnabled;
    std::optional<qint64> historyLimit;
    std::optional<bool> syncEnabled;
    std::optional<qint64> hotKeyKeyCode;
    std::optional<qint64> hotKeyModifiers;
    std::optional<qint64> showMainHotKeyKeyCode;
    std::optional<qint64> showMainHotKeyModifiers;
    std::optional<qint64> clearHistoryHotKeyKeyCode;
    std::optional<qint64> clearHistoryHotKeyModifiers;
    std::optional<qint64> plainPasteHotKeyKeyCode;
    std::optional<qint64> plainPasteHotKeyModifiers;
    std::optional<bool> captureText;
    std::optional<bool> captureImages;
    std::optional<bool> captureFiles;
    std::optional<QStringList> excludedBundleIDs;
    std::optional<QString> statusIconName;
    std::optional<bool> diagnosticsEnabled;

    bool operator==(const UserConfig&) const = default;

    QJsonObject toJson() const;
    // nullopt when a required key is missing or any present key has the wrong type.
    static std::optional<UserConfig> fromJson(const QJsonObject& object);

    // The stored key code and modifiers of an action, as stored (either may be absent).
    std::pair<std::optional<qint64>&, std::optional<qint64>&> bindingFields(HotKeyAction action);
    std::pair<const std::optional<qint64>&, const std::optional<qint64>&> bindingFields(HotKeyAction action) const;
};

inline constexpr int defaultHistoryLimit = 50;
inline constexpr int minimumHistoryLimit = 10;
inline constexpr int maximumHistoryLimit = 500;
inline constexpr quint32 defaultPasteMenuKeyCode = 9;       // V
inline constexpr quint32 defaultPasteMenuModifiers = 0x300; // Shift + Command

int clampedHistoryLimit(qint64 limit);

const QStringList& allowedStatusIcons();
QString validatedStatusIcon(const std::optional<QString>& name);

// The device name derived from a host name: its first label, each word capitalised;
// `fallback` when that is empty.
QString deviceNameFromHostName(const QString& hostName, const QString& fallback);
