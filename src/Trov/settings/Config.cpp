/*
 * Keeps the user's settings as one in-memory UserConfig backed by a JSON file. Getters read
 * m_config and fall back to defaults for whatever is unset. Setters all pass through update, which
 * edits a copy, writes it, makes it current and then announces the change. When there is no usable
 * file, the first call of userID or of a setter creates one from freshConfig.
 */
#include "Config.h"

#include "diag/Log.h"
#include "Paths.h"
#include "QuorrelCore/PrivateFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>

namespace {

// A missing, unreadable or malformed file and JSON that is not an object all give nothing, which
// the getters treat as "use the defaults".
std::optional<UserConfig> readConfigFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return UserConfig::fromJson(document.object());
}

// Range check before narrowing: -1 and 4294967296 give nothing, where a bare cast would wrap them
// to 4294967295 and 0.
std::optional<quint32> asUInt32(const std::optional<qint64>& value)
{
    if (!value || *value < 0 || *value > qint64(std::numeric_limits<quint32>::max())) return std::nullopt;
    return quint32(*value);
}

} // namespace

Config::Config(QObject* parent)
    : Config(Paths::configFile(), parent)
{
}

Config::Config(QString file, QObject* parent)
    : QObject(parent)
    , m_file(std::move(file))
    , m_config(readConfigFile(m_file))
{
}

void Config::reload()
{
    m_config = readConfigFile(m_file);
    // The file may now hold another id, so the cached one is dropped. No signal is emitted here; a
    // caller that needs one has to see to it.
    m_userID.reset();
}

// Must run while m_config still describes the old file: an empty m_config beside an existing file
// is how an undecodable one is recognised. Callers therefore assign m_config only afterwards.
// Write results are discarded, so the settings stay in effect in memory.
void Config::writeFile(const UserConfig& config)
{
    // A file that is there but could not be decoded is kept aside before it is replaced.
    if (!m_config && QFileInfo::exists(m_file)) {
        const QString backup = m_file + QStringLiteral(".bak");
        if (PrivateFile::copyPrivately(m_file, backup))
            Trov::log(QStringLiteral("Unreadable configuration file kept as config.json.bak"));
    }
    (void)PrivateFile::ensureDirectory(QFileInfo(m_file).absolutePath());
    (void)PrivateFile::writeAtomically(m_file, QJsonDocument(config.toJson()).toJson(QJsonDocument::Compact));
}

// Builds the first configuration. While m_config is empty, the credentials come from the
// environment or the backend files and the name from the host. Once copied in here, non-empty
// credentials take precedence over the environment in later lookups.
UserConfig Config::freshConfig(const QString& userID) const
{
    UserConfig config;
    config.supabaseURL = supabaseCredential(CredentialField::supabaseURL, QStringLiteral("SUPABASE_URL"));
    config.supabaseAnonKey = supabaseCredential(CredentialField::supabaseAnonKey, QStringLiteral("SUPABASE_ANON_KEY"));
    // The id is passed in because userID itself calls this method; asking for it here would
    // recurse.
    config.userID = userID;
    config.deviceName = deviceName();
    config.syncText = true;
    config.syncImages = true;
    config.encryptionEnabled = true;
    return config;
}

// Common path of the setters. With no configuration loaded, userID() first creates, writes and
// stores a fresh one, so a first change can write the file twice. A change that leaves the copy
// equal to the original ends without a write or a signal.
template <typename Change>
void Config::update(Group group, Change change)
{
    UserConfig config = m_config ? *m_config : freshConfig(userID());
    const UserConfig before = config;
    change(config);
    if (m_config && config == before) return;
    writeFile(config);
    // Stored before announcing, so that slots calling the getters already see the new value.
    m_config = config;
    announce(group);
}

void Config::announce(Group group)
{
    switch (group) {
    case Group::hotKey: Q_EMIT hotKeyDidChange(); break;
    case Group::statusIcon: Q_EMIT statusIconDidChange(); break;
    case Group::diagnostics: Q_EMIT diagnosticsSettingDidChange(); break;
    case Group::sync: Q_EMIT syncSettingsDidChange(); break;
    case Group::capture: Q_EMIT captureSettingsDidChange(); break;
    }
    Q_EMIT changed();
}

// `field` is a pointer to an optional member of UserConfig. The fallback covers both a missing
// configuration and a field that is not set in it.
template <typename T, typename Field>
T Config::read(Field field, T fallback) const
{
    if (!m_config) return fallback;
    const auto& value = (*m_config).*field;
    return value ? *value : fallback;
}

int Config::historyLimit() const
{
    // The limit is clamped on reading as well as in setHistoryLimit, so a number edited by hand in
    // the file is covered too.
    return clampedHistoryLimit(read(&UserConfig::historyLimit, qint64(defaultHistoryLimit)));
}

// These switches count as on until the file says otherwise, also when no file could be read.
bool Config::captureText() const { return read(&UserConfig::captureText, true); }
bool Config::captureImages() const { return read(&UserConfig::captureImages, true); }
bool Config::captureFiles() const { return read(&UserConfig::captureFiles, true); }
bool Config::syncEnabled() const { return read(&UserConfig::syncEnabled, true); }
bool Config::syncText() const { return read(&UserConfig::syncText, true); }
bool Config::syncImages() const { return read(&UserConfig::syncImages, true); }
bool Config::encryptionEnabled() const { return read(&UserConfig::encryptionEnabled, true); }
bool Config::diagnosticsEnabled() const { return read(&UserConfig::diagnosticsEnabled, true); }
QStringList Config::excludedBundleIDs() const { return read(&UserConfig::excludedBundleIDs, QStringList()); }

QString Config::statusIconName() const
{
    const auto& config = m_config;
    return validatedStatusIcon(config ? config->statusIconName : std::nullopt);
}

QString Config::deviceName() const
{
    const QString stored = read(&UserConfig::deviceName, QString());
    // An empty stored name counts as unset and gives way to one derived from the host name.
    if (!stored.isEmpty()) return stored;
    return deviceNameFromHostName(QSysInfo::machineHostName(), QStringLiteral("Linux"));
}

// Key code and modifiers of the paste menu fall back separately: a valid key code with unusable
// modifiers keeps the key and takes the default modifiers.
quint32 Config::hotKeyKeyCode() const
{
    const auto& config = m_config;
    return config ? asUInt32(config->hotKeyKeyCode).value_or(defaultPasteMenuKeyCode) : defaultPasteMenuKeyCode;
}

quint32 Config::hotKeyModifiers() const
{
    const auto& config = m_config;
    return config ? asUInt32(config->hotKeyModifiers).value_or(defaultPasteMenuModifiers) : defaultPasteMenuModifiers;
}

// The paste menu always has a binding, thanks to its defaults. Other actions need both halves
// stored and in range, and are otherwise unbound.
std::optional<HotKeyBinding> Config::hotKeyBinding(HotKeyAction action) const
{
    if (action == HotKeyAction::pasteMenu) return HotKeyBinding{hotKeyKeyCode(), hotKeyModifiers()};
    const auto& config = m_config;
    if (!config) return std::nullopt;
    const auto [keyCode, modifiers] = config->bindingFields(action);
    // A value that does not fit an unsigned 32-bit integer has no meaning: the action stays unbound.
    const auto key = asUInt32(keyCode);
    const auto mods = asUInt32(modifiers);
    if (!key || !mods) return std::nullopt;
    return HotKeyBinding{*key, *mods};
}

// Not const, because the first call may create the file. A loaded configuration supplies its own
// id; a new random one is made only when there is none, and it is cached until reload.
QString Config::userID()
{
    if (m_userID) return *m_userID;
    if (m_config) {
        m_userID = m_config->userID;
        return *m_userID;
    }
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const UserConfig config = freshConfig(id);
    // Written before m_config is set, so that writeFile can still detect an undecodable old file
    // and back it up.
    writeFile(config);
    m_userID = id;
    m_config = config;
    return id;
}

void Config::setDeviceName(const QString& name)
{
    update(Group::sync, [&](UserConfig& c) { c.deviceName = name; });
}
void Config::setSyncText(bool on)
{
    update(Group::sync, [&](UserConfig& c) { c.syncText = on; });
}
void Config::setSyncImages(bool on)
{
    update(Group::sync, [&](UserConfig& c) { c.syncImages = on; });
}
void Config::setEncryptionEnabled(bool on)
{
    update(Group::sync, [&](UserConfig& c) { c.encryptionEnabled = on; });
}
void Config::setSyncEnabled(bool on)
{
    update(Group::sync, [&](UserConfig& c) { c.syncEnabled = on; });
}
void Config::setDiagnosticsEnabled(bool on)
{
    update(Group::diagnostics, [&](UserConfig& c) { c.diagnosticsEnabled = on; });
}
void Config::setCaptureText(bool on)
{
    update(Group::capture, [&](UserConfig& c) { c.captureText = on; });
}
void Config::setCaptureImages(bool on)
{
    update(Group::capture, [&](UserConfig& c) { c.captureImages = on; });
}
void Config::setCaptureFiles(bool on)
{
    update(Group::capture, [&](UserConfig& c) { c.captureFiles = on; });
}
void Config::setExcludedBundleIDs(const QStringList& ids)
{
    update(Group::capture, [&](UserConfig& c) { c.excludedBundleIDs = ids; });
}

void Config::setStatusIconName(const QString& name)
{
    update(Group::statusIcon, [&](UserConfig& c) { c.statusIconName = validatedStatusIcon(name); });
}

void Config::setHistoryLimit(int limit)
{
    update(Group::capture, [&](UserConfig& c) { c.historyLimit = clampedHistoryLimit(limit); });
}

// An empty value means something different per action: the paste menu goes back to its default key
// or modifiers, while for other actions the field is cleared, which leaves them unbound.
void Config::setHotKeyBinding(HotKeyAction action, std::optional<quint32> keyCode, std::optional<quint32> modifiers)
{
    update(Group::hotKey, [&](UserConfig& c) {
        auto [storedKey, storedModifiers] = c.bindingFields(action);
        if (action == HotKeyAction::pasteMenu) {
            storedKey = keyCode.value_or(defaultPasteMenuKeyCode);
            storedModifiers = modifiers.value_or(defaultPasteMenuModifiers);
            return;
        }
        storedKey = keyCode ? std::optional<qint64>(*keyCode) : std::nullopt;
        storedModifiers = modifiers ? std::optional<qint64>(*modifiers) : std::nullopt;
    });
}

QStringList Config::defaultBackendLocalFiles()
{
    QStringList files;
    // applicationDirPath needs an application object; without one only the system-wide file is
    // listed. The order matters, as lookups stop at the first usable value.
    if (QCoreApplication::instance())
        files.append(QCoreApplication::applicationDirPath() + QStringLiteral("/backend.local.json"));
    files.append(QStringLiteral("/usr/share/trov/backend.local.json"));
    return files;
}

QString Config::supabaseCredential(CredentialField field, const QString& environmentName) const
{
    return supabaseCredential(field, environmentName, defaultBackendLocalFiles());
}

// Each source is passed over when it has nothing to offer. A backend file that cannot be opened,
// is not valid JSON, or holds an empty or non-string value does not end the search; the next path
// is tried.
QString Config::supabaseCredential(CredentialField field, const QString& environmentName,
                                   const QStringList& backendLocalFiles) const
{
    if (const auto& config = m_config) {
        const QString value = field == CredentialField::supabaseURL ? config->supabaseURL : config->supabaseAnonKey;
        if (!value.isEmpty()) return value;
    }
    const QString fromEnvironment = qEnvironmentVariable(environmentName.toUtf8().constData());
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    for (const QString& path : backendLocalFiles) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const auto value = QJsonDocument::fromJson(file.readAll()).object().value(environmentName);
        if (value.isString() && !value.toString().isEmpty()) return value.toString();
    }
    return {};
}

// Compiled here rather than in the library-wide moc unit, so a program that uses only the
// settings (trov-cli) does not pull in every other QObject of the engine.
#include "moc_Config.cpp"
