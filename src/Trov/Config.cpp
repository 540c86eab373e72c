/*
 * Keeps the user's settings in one JSON file and serves them through a process-wide cache. Readers
 * go through current(), which loads the file on first need and then answers from memory. Setters
 * go through update(), which changes a copy, writes it out and then caches it. While no
 * configuration can be read, plain getters answer with their fallbacks, but the first setter or
 * userID() call creates one with a new id. The cache has no lock, so calls must not overlap across
 * threads.
 */
#include "Config.h"

#include "Log.h"
#include "Paths.h"
#include "QuorrelCore/PrivateFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>

namespace {

// An empty `cached` means that no configuration was read yet or that the last try failed;
// writeConfigFile depends on this.
struct ConfigCache {
    std::optional<UserConfig> cached;
    std::optional<QString> cachedUserID;
};

ConfigCache& cache()
{
    static ConfigCache instance;
    return instance;
}

// A missing file, broken JSON and JSON that is not an object all give nullopt, so callers cannot
// tell them apart.
std::optional<UserConfig> readConfigFile()
{
    QFile file(Paths::configFile());
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return UserConfig::fromJson(document.object());
}

// A failed read is not remembered: until a configuration is cached, each call tries the file
// again. The result is a copy, so changing it leaves the cache alone.
std::optional<UserConfig> current()
{
    auto& c = cache();
    if (!c.cached) c.cached = readConfigFile();
    return c.cached;
}

// Must run before the new configuration enters the cache. With `cached` already set, the check
// below would take an undecodable file for a known one and replace it without a backup.
void writeConfigFile(const UserConfig& config)
{
    const QString path = Paths::configFile();
    // A file that is there but could not be decoded is kept aside before it is replaced.
    if (!cache().cached && QFileInfo::exists(path)) {
        const QString backup = path + QStringLiteral(".bak");
        if (PrivateFile::copyPrivately(path, backup))
            Trov::log(QStringLiteral("Unreadable configuration file kept as config.json.bak"));
    }
    (void)PrivateFile::writeAtomically(path, QJsonDocument(config.toJson()).toJson(QJsonDocument::Compact));
}

// The credentials and device name found now are copied into the file. From then on non-empty
// stored values win, so a later change of the environment, backend file or host name does not
// show.
UserConfig freshConfig(const QString& userID)
{
    UserConfig config;
    config.supabaseURL = Config::supabaseCredential(Config::CredentialField::supabaseURL, QStringLiteral("SUPABASE_URL"));
    config.supabaseAnonKey =
        Config::supabaseCredential(Config::CredentialField::supabaseAnonKey, QStringLiteral("SUPABASE_ANON_KEY"));
    config.userID = userID;
    config.deviceName = Config::deviceName();
    config.syncText = true;
    config.syncImages = true;
    config.encryptionEnabled = true;
    return config;
}

// Without a configuration, userID() first creates and writes one itself, so the first setter
// writes the file twice: once with the defaults, once with the change.
template <typename Change>
void update(Change change)
{
    UserConfig config = current() ? *current() : freshConfig(Config::userID());
    change(config);
    writeConfigFile(config);
    cache().cached = config;
}

// The fallback serves both a missing configuration and a field unset in it, so the file may leave
// fields out.
template <typename T, typename Field>
T read(Field field, T fallback)
{
    const auto config = current();
    if (!config) return fallback;
    const auto& value = (*config).*field;
    return value ? *value : fallback;
}

std::optional<quint32> asUInt32(const std::optional<qint64>& value)
{
    // Only 0 to 4294967295 passes. Unchecked, the cast would wrap 4294967296 to 0 and yield a
    // different key.
    if (!value || *value < 0 || *value > qint64(std::numeric_limits<quint32>::max())) return std::nullopt;
    return quint32(*value);
}

} // namespace

ConfigNotifications* Config::notifications()
{
    // Allocated once and not deleted, so it stays valid through static destruction at exit.
    static ConfigNotifications* instance = new ConfigNotifications;
    return instance;
}

int Config::historyLimit()
{
    // The fallback's type sets T; as qint64, a large stored number reaches the clamp without being
    // narrowed to int.
    return clampedHistoryLimit(read(&UserConfig::historyLimit, qint64(defaultHistoryLimit)));
}

bool Config::captureText() { return read(&UserConfig::captureText, true); }
bool Config::captureImages() { return read(&UserConfig::captureImages, true); }
bool Config::captureFiles() { return read(&UserConfig::captureFiles, true); }
bool Config::syncEnabled() { return read(&UserConfig::syncEnabled, true); }
bool Config::syncText() { return read(&UserConfig::syncText, true); }
bool Config::syncImages() { return read(&UserConfig::syncImages, true); }
bool Config::encryptionEnabled() { return read(&UserConfig::encryptionEnabled, true); }
bool Config::diagnosticsEnabled() { return read(&UserConfig::diagnosticsEnabled, true); }
QStringList Config::excludedBundleIDs() { return read(&UserConfig::excludedBundleIDs, QStringList()); }

QString Config::statusIconName()
{
    const auto config = current();
    return validatedStatusIcon(config ? config->statusIconName : std::nullopt);
}

QString Config::deviceName()
{
    const QString stored = read(&UserConfig::deviceName, QString());
    // An empty stored name counts as unset, so saving an empty string brings back the name derived
    // from the host.
    if (!stored.isEmpty()) return stored;
    return deviceNameFromHostName(QSysInfo::machineHostName(), QStringLiteral("Linux"));
}

quint32 Config::hotKeyKeyCode()
{
    const auto config = current();
    return config ? asUInt32(config->hotKeyKeyCode).value_or(defaultPasteMenuKeyCode) : defaultPasteMenuKeyCode;
}

quint32 Config::hotKeyModifiers()
{
    const auto config = current();
    return config ? asUInt32(config->hotKeyModifiers).value_or(defaultPasteMenuModifiers) : defaultPasteMenuModifiers;
}

std::optional<HotKeyBinding> Config::hotKeyBinding(HotKeyAction action)
{
    // The paste menu cannot be unbound, as its getters fall back to defaults. Other actions need
    // both halves: key 30 with modifiers 0 is a binding, key 30 with modifiers unset is not.
    if (action == HotKeyAction::pasteMenu) return HotKeyBinding{hotKeyKeyCode(), hotKeyModifiers()};
    const auto config = current();
    if (!config) return std::nullopt;
    const auto [keyCode, modifiers] = config->bindingFields(action);
    // A value that does not fit an unsigned 32-bit integer has no meaning: the action stays unbound.
    const auto key = asUInt32(keyCode);
    const auto mods = asUInt32(modifiers);
    if (!key || !mods) return std::nullopt;
    return HotKeyBinding{*key, *mods};
}

QString Config::userID()
{
    auto& c = cache();
    if (c.cachedUserID) return *c.cachedUserID;
    if (const auto config = current()) {
        c.cachedUserID = config->userID;
        return *c.cachedUserID;
    }
    // Saved at once so that the next start finds the same id; a new one on each run would look
    // like a new installation.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    (void)PrivateFile::ensureDirectory(Paths::configDirectory());
    const UserConfig config = freshConfig(id);
    writeConfigFile(config);
    c.cachedUserID = id;
    c.cached = config;
    return id;
}

void Config::setDeviceName(const QString& name) { update([&](UserConfig& c) { c.deviceName = name; }); }
void Config::setSyncText(bool on) { update([&](UserConfig& c) { c.syncText = on; }); }
void Config::setSyncImages(bool on) { update([&](UserConfig& c) { c.syncImages = on; }); }
void Config::setEncryptionEnabled(bool on) { update([&](UserConfig& c) { c.encryptionEnabled = on; }); }
void Config::setSyncEnabled(bool on) { update([&](UserConfig& c) { c.syncEnabled = on; }); }
void Config::setDiagnosticsEnabled(bool on) { update([&](UserConfig& c) { c.diagnosticsEnabled = on; }); }
void Config::setCaptureText(bool on) { update([&](UserConfig& c) { c.captureText = on; }); }
void Config::setCaptureImages(bool on) { update([&](UserConfig& c) { c.captureImages = on; }); }
void Config::setCaptureFiles(bool on) { update([&](UserConfig& c) { c.captureFiles = on; }); }
void Config::setExcludedBundleIDs(const QStringList& ids) { update([&](UserConfig& c) { c.excludedBundleIDs = ids; }); }

void Config::setStatusIconName(const QString& name)
{
    update([&](UserConfig& c) { c.statusIconName = validatedStatusIcon(name); });
}

void Config::setHistoryLimit(int limit)
{
    update([&](UserConfig& c) { c.historyLimit = clampedHistoryLimit(limit); });
}

void Config::setHotKeyBinding(HotKeyAction action, std::optional<quint32> keyCode, std::optional<quint32> modifiers)
{
    update([&](UserConfig& c) {
        // These names must refer to the fields inside `c`; assigning to copies would lose the
        // change.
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
    // The executable's directory is known only once an application object exists; before that the
    // system path is the sole candidate.
    if (QCoreApplication::instance())
        files.append(QCoreApplication::applicationDirPath() + QStringLiteral("/backend.local.json"));
    files.append(QStringLiteral("/usr/share/trov/backend.local.json"));
    return files;
}

QString Config::supabaseCredential(CredentialField field, const QString& environmentName)
{
    return supabaseCredential(field, environmentName, defaultBackendLocalFiles());
}

QString Config::supabaseCredential(CredentialField field, const QString& environmentName, const QStringList& backendLocalFiles)
{
    if (const auto config = current()) {
        const QString value = field == CredentialField::supabaseURL ? config->supabaseURL : config->supabaseAnonKey;
        if (!value.isEmpty()) return value;
    }
    const QString fromEnvironment = qEnvironmentVariable(environmentName.toUtf8().constData());
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    for (const QString& path : backendLocalFiles) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        // Text that does not parse gives an empty object here, so a broken file is passed over
        // like one without the name.
        const auto value = QJsonDocument::fromJson(file.readAll()).object().value(environmentName);
        if (value.isString() && !value.toString().isEmpty()) return value.toString();
    }
    return {};
}

void Config::resetCache()
{
    // Drops the user id too, so it cannot disagree with a configuration file replaced in the
    // meantime.
    cache() = {};
}
