#pragma once

#include "QuorrelCore/HotKeyAction.h"
#include "QuorrelCore/UserConfig.h"

#include <QObject>
#include <QStringList>

#include <optional>

// Signals posted by whoever changed a setting, right after the setter returns.
class ConfigNotifications : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void hotKeyDidChange();             // "Quorrel.hotKeyDidChange"
    void statusIconDidChange();         // "Quorrel.statusIconDidChange"
    void diagnosticsSettingDidChange(); // "trov.diagnosticsSettingDidChange"
};

// The user's settings in ~/.config/quorrel/config.json, read through a process-wide cache
// at the moment of use. Setters write the file at once; a failed write leaves the change in
// effect in memory only.
namespace Config {

ConfigNotifications* notifications();

int historyLimit();
bool captureText();
bool captureImages();
bool captureFiles();
bool syncEnabled();
bool syncText();
bool syncImages();
bool encryptionEnabled();
bool diagnosticsEnabled();
QStringList excludedBundleIDs();
QString statusIconName();
QString deviceName();
quint32 hotKeyKeyCode();
quint32 hotKeyModifiers();
std::optional<HotKeyBinding> hotKeyBinding(HotKeyAction action);
QString userID();

void setDeviceName(const QString& name);
void setSyncText(bool on);
void setSyncImages(bool on);
void setEncryptionEnabled(bool on);
void setSyncEnabled(bool on);
void setDiagnosticsEnabled(bool on);
void setCaptureText(bool on);
void setCaptureImages(bool on);
void setCaptureFiles(bool on);
void setExcludedBundleIDs(const QStringList& ids);
void setStatusIconName(const QString& name);
void setHistoryLimit(int limit);
void setHotKeyBinding(HotKeyAction action, std::optional<quint32> keyCode, std::optional<quint32> modifiers);

enum class CredentialField { supabaseURL, supabaseAnonKey };
// First non-empty of: the config field, the environment variable `environmentName`,
// the same name in backend.local.json (beside the executable, then /usr/share/trov).
QString supabaseCredential(CredentialField field, const QString& environmentName);
QString supabaseCredential(CredentialField field, const QString& environmentName, const QStringList& backendLocalFiles);
QStringList defaultBackendLocalFiles();

// Forgets the cache, so the next access reads the file again. For tests.
void resetCache();

} // namespace Config
