#pragma once

#include "QuorrelCore/HotKeyAction.h"
#include "QuorrelCore/UserConfig.h"
#include "TrovCore/LegacyPayload.h"

#include <QObject>
#include <QStringList>

#include <optional>

// The user's settings in ~/.config/quorrel/config.json. One instance, owned by the application
// and handed to whoever reads or changes a setting. The file is read once and kept in memory;
// setters write it at once (a failed write leaves the change in effect in memory only) and
// announce the change themselves, so no caller has to remember to.
class Config : public QObject {
    Q_OBJECT
public:
    enum class CredentialField { supabaseURL, supabaseAnonKey };

    // `file`: the configuration file; by default the user's config.json.
    explicit Config(QObject* parent = nullptr);
    explicit Config(QString file, QObject* parent = nullptr);

    QString file() const { return m_file; }

    int historyLimit() const;
    bool captureText() const;
    bool captureImages() const;
    bool captureFiles() const;
    bool syncEnabled() const;
    bool syncText() const;
    bool syncImages() const;
    bool encryptionEnabled() const;
    bool diagnosticsEnabled() const;
    QStringList excludedBundleIDs() const;
    QString statusIconName() const;
    QString deviceName() const;
    quint32 hotKeyKeyCode() const;
    quint32 hotKeyModifiers() const;
    std::optional<HotKeyBinding> hotKeyBinding(HotKeyAction action) const;
    // This installation's id; created with a fresh file the first time it is asked for.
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

    // First non-empty of: the config field, the environment variable `environmentName`,
    // the same name in backend.local.json (beside the executable, then /usr/share/trov).
    QString supabaseCredential(CredentialField field, const QString& environmentName) const;
    QString supabaseCredential(CredentialField field, const QString& environmentName,
                               const QStringList& backendLocalFiles) const;
    static QStringList defaultBackendLocalFiles();

    // Opens an old "ENC:" payload with this installation's id; `text` unchanged otherwise.
    QString decrypt(const QString& text) { return LegacyPayload::decrypt(text, userID()); }

    // Reads the file again (another process changed it).
    void reload();

Q_SIGNALS:
    // Each setter emits the signal of its group, then `changed`, and only when a value changed.
    void hotKeyDidChange();             // "Quorrel.hotKeyDidChange"
    void statusIconDidChange();         // "Quorrel.statusIconDidChange"
    void diagnosticsSettingDidChange(); // "trov.diagnosticsSettingDidChange"
    void syncSettingsDidChange();       // sync switch, what syncs, encryption, device name
    void captureSettingsDidChange();    // capture switches, excluded apps, history size
    void changed();

private:
    enum class Group { hotKey, statusIcon, diagnostics, sync, capture };

    template <typename Change>
    void update(Group group, Change change);
    void announce(Group group);
    void writeFile(const UserConfig& config);
    UserConfig freshConfig(const QString& userID) const;
    template <typename T, typename Field>
    T read(Field field, T fallback) const;

    QString m_file;
    std::optional<UserConfig> m_config; // nothing: no file, or one that could not be decoded
    std::optional<QString> m_userID;
};
