// config.json as Config reads it (UserConfig), and defaults.json as UserDefaults reads and updates it.
// First byte: 0 config.json, 1 defaults.json; the rest is the file.

#include "FuzzSupport.h"

#include "QuorrelCore/UserConfig.h"
#include "TrovCore/BackendConfiguration.h"
#include "settings/Config.h"
#include "settings/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

QString folder;

void readConfig(const QByteArray& contents)
{
    const QString path = folder + QStringLiteral("/config.json");
    Fuzz::writeFile(path, contents);
    Config config(path);
    FUZZ_CHECK(config.historyLimit() >= minimumHistoryLimit && config.historyLimit() <= maximumHistoryLimit);
    FUZZ_CHECK(allowedStatusIcons().contains(config.statusIconName()));
    (void)config.captureText();
    (void)config.syncEnabled();
    (void)config.excludedBundleIDs();
    (void)config.deviceName();
    (void)config.hotKeyKeyCode();
    (void)config.hotKeyModifiers();
    for (const HotKeyAction action : allHotKeyActions) (void)config.hotKeyBinding(action);
    // The service address as the account code takes it from the settings.
    const QString address =
        config.supabaseCredential(Config::CredentialField::supabaseURL, QStringLiteral("TROV_FUZZ_UNSET"), {});
    for (const bool allowLocal : {false, true}) {
        const auto backend = BackendConfiguration::create(address, QStringLiteral("key"), allowLocal);
        if (!backend) continue;
        const QUrl url = backend->url();
        FUZZ_CHECK(url.scheme() == u"https" || (allowLocal && url.scheme() == u"http"));
        FUZZ_CHECK(!url.host().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment());
        FUZZ_CHECK(!url.path().endsWith(u'/'));
        FUZZ_CHECK(backend->endpoint(QStringLiteral("/rest/v1/clipboard")).host() == url.host());
        FUZZ_CHECK(backend->realtimeEndpoint(QStringLiteral("/realtime/v1")).isValid());
    }

    const QJsonDocument document = QJsonDocument::fromJson(contents);
    const auto parsed = document.isObject() ? UserConfig::fromJson(document.object()) : std::nullopt;
    if (!parsed) return;
    // Every setter writes the model back: it must read as the same settings.
    const auto again = UserConfig::fromJson(parsed->toJson());
    FUZZ_CHECK(again && *again == *parsed);
    FUZZ_CHECK(config.userID() == parsed->userID);
}

void updateDefaults(const QByteArray& contents)
{
    const QString path = folder + QStringLiteral("/defaults.json");
    Fuzz::writeFile(path, contents);
    UserDefaults defaults(path);
    const QJsonObject before = QJsonDocument::fromJson(contents).object();
    (void)defaults.value(QStringLiteral("diag.notice_shown_v1")).toBool(false);

    const QString changed = QStringLiteral("device.row_id");
    defaults.setValue(changed, QStringLiteral("row"));
    FUZZ_CHECK(defaults.value(changed) == QJsonValue(QStringLiteral("row")));
    // A change to one key keeps the others as they were (texts and flags compare exactly).
    for (const QString& key : before.keys()) {
        const QJsonValue value = before.value(key);
        if (key != changed && (value.isString() || value.isBool())) FUZZ_CHECK(defaults.value(key) == value);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::quietMessages();
    folder = Fuzz::scratchFolder(QStringLiteral("settings"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto [selector, rest] = Fuzz::select(data, size, 2);
    if (selector == 0) readConfig(rest);
    if (selector == 1) updateDefaults(rest);
    return 0;
}
