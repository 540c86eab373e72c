/*
 * Checks how Config reads, corrects and saves its JSON file, by writing the file by hand, calling
 * getters and setters, and parsing the saved file again. Each test has its own TestHome, and its
 * Config is made by the first config() call, so a file must be written before that call to be
 * seen. From then on the Config answers from memory; reopen drops it and the next config() call
 * reads the disk again. Tests that look at readConfig see what was really stored, while those that
 * ask a getter see the value after defaults and limits.
 */
#include "settings/Config.h"
#include "TestHome.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Replaces the whole file. A failed QVERIFY marks the test as failed but returns from this helper
// only, not from the test.
void writeConfig(const TestHome& home, const QByteArray& json)
{
    QVERIFY(QDir().mkpath(QFileInfo(home.configFile()).path()));
    QFile file(home.configFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(json);
}

// A missing or unparsable file gives an empty object, in which each lookup yields its default.
QJsonObject readConfig(const TestHome& home)
{
    QFile file(home.configFile());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Members that let a test's file decode, without the braces so that a test can append its own.
// Without the userID the whole file is refused, as undecodableFile shows.
const QByteArray required = "\"supabaseURL\":\"\",\"supabaseAnonKey\":\"\",\"userID\":\"ABC\"";

} // namespace

// Lets a setter call be a column of a data table in settersAnnounceChanges.
Q_DECLARE_METATYPE(std::function<void(Config&)>)

class TestConfig : public QObject {
    Q_OBJECT
    std::unique_ptr<TestHome> home;
    // Null until config() is called. Declared after home, so it is also destroyed before it.
    std::unique_ptr<Config> settings;

    // Created on first use, so a test can write the file before it is read.
    Config& config()
    {
        if (!settings) settings = std::make_unique<Config>(home->configFile());
        return *settings;
    }
    // A new settings object reads the file again.
    void reopen() { settings.reset(); }

private Q_SLOTS:
    void init()
    {
        home = std::make_unique<TestHome>();
        // The environment takes part in the credential lookup, so values from the developer's
        // shell would change the results of credentialOrder.
        qunsetenv("SUPABASE_URL");
        qunsetenv("SUPABASE_ANON_KEY");
        reopen();
    }
    void cleanup()
    {
        // The Config goes before the directory that holds its file.
        reopen();
        home.reset();
    }

    void defaultsWithoutFile()
    {
        QVERIFY(config().captureText() && config().captureImages() && config().captureFiles());
        QVERIFY(config().syncEnabled() && config().syncText() && config().syncImages());
        QVERIFY(config().encryptionEnabled() && config().diagnosticsEnabled());
        QCOMPARE(config().historyLimit(), 50);
        QCOMPARE(config().hotKeyBinding(HotKeyAction::pasteMenu), std::optional<HotKeyBinding>(HotKeyBinding{9, 768}));
        QCOMPARE(config().hotKeyBinding(HotKeyAction::showMain), std::nullopt);
        QCOMPARE(config().hotKeyBinding(HotKeyAction::clearHistory), std::nullopt);
        QCOMPARE(config().hotKeyBinding(HotKeyAction::plainPaste), std::nullopt);
        QCOMPARE(config().statusIconName(), QStringLiteral("doc.on.clipboard"));
        QVERIFY(config().excludedBundleIDs().isEmpty());
        // Reading settings alone must not create the file.
        QVERIFY(!QFile::exists(home->configFile()));
    }

    // The first write saves a fixed set of basic members and the one just changed. Other settings,
    // such as historyLimit, stay out until they are set.
    void firstSetterWritesPrivateFile()
    {
        config().setCaptureImages(false);
        QVERIFY(!config().captureImages());
        const QJsonObject saved = readConfig(*home);
        const QStringList keys = saved.keys();
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()),
                 (QSet<QString>{"supabaseURL", "supabaseAnonKey", "userID", "deviceName", "syncText", "syncImages",
                                "encryptionEnabled", "captureImages"}));
        // The default of true tells a stored false from a missing member, which would read as
        // true.
        QCOMPARE(saved.value(u"captureImages").toBool(true), false);
        const QString id = saved.value(u"userID").toString();
        QCOMPARE(id, id.toUpper());
        QVERIFY(!QUuid::fromString(id).isNull());
        struct stat info { };
        QCOMPARE(::stat(QFile::encodeName(home->configFile()).constData(), &info), 0);
        // Only the permission bits are compared: the owner may read and write, nobody else has
        // access.
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QVERIFY(!QFile::exists(home->configFile() + QStringLiteral(".tmp")));

        // The new object shows that the value and the userID came from the file and not from
        // memory.
        reopen();
        QVERIFY(!config().captureImages());
        QCOMPARE(config().userID(), id);
    }

    // The limit is held between 10 and 500 when read, whatever number the file has: 3 and -4 give
    // 10, 10000 gives 500, and 120 stays.
    void clamping_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("expected");
        QTest::newRow("3 reads as 10") << QByteArray("3") << 10;
        QTest::newRow("10000 reads as 500") << QByteArray("10000") << 500;
        QTest::newRow("negative") << QByteArray("-4") << 10;
        QTest::newRow("in range") << QByteArray("120") << 120;
    }
    void clamping()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, expected);
        writeConfig(*home, "{" + required + ",\"historyLimit\":" + stored + "}");
        QCOMPARE(config().historyLimit(), expected);
    }

    void settingLimitClamps()
    {
        config().setHistoryLimit(0);
        // Looked up in the file, since the getter would clamp as well and hide an unclamped 0
        // stored there.
        QCOMPARE(readConfig(*home).value(u"historyLimit").toInt(), 10);
        config().setHistoryLimit(9999);
        QCOMPARE(config().historyLimit(), 500);
    }

    // A name outside the allowed list reads as the default icon. The match is case-sensitive, so
    // setting "Paperclip" saves the default and replaces the valid "paperclip" set before.
    void statusIcon()
    {
        writeConfig(*home, "{" + required + ",\"statusIconName\":\"star\"}");
        QCOMPARE(config().statusIconName(), QStringLiteral("doc.on.clipboard"));
        config().setStatusIconName(QStringLiteral("paperclip"));
        QCOMPARE(config().statusIconName(), QStringLiteral("paperclip"));
        config().setStatusIconName(QStringLiteral("Paperclip"));
        QCOMPARE(readConfig(*home).value(u"statusIconName").toString(), QStringLiteral("doc.on.clipboard"));
        QCOMPARE(allowedStatusIcons(), (QStringList{"doc.on.clipboard", "list.clipboard", "paperclip"}));
    }

    // One bad member spoils the whole file: in the first row captureText is false, yet the test
    // expects the default true because the userID is missing. A limit of 12.5 is refused, not
    // rounded.
    void undecodableFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("no userID") << QByteArray(
            "{\"supabaseURL\":\"\",\"supabaseAnonKey\":\"\",\"captureText\":false}");
        QTest::newRow("not json") << QByteArray("not json at all");
        QTest::newRow("wrong type") << QByteArray("{" + required + ",\"captureText\":\"no\"}");
        QTest::newRow("fractional limit") << QByteArray("{" + required + ",\"historyLimit\":12.5}");
    }
    void undecodableFile()
    {
        QFETCH(QByteArray, content);
        writeConfig(*home, content);
        QVERIFY(config().captureText());
        // Placed between the two calls on purpose: captureText() only reads and logs nothing of
        // the kind, while userID() needs an id to save and so moves the bad file aside first.
        QTest::ignoreMessage(QtInfoMsg, "Unreadable configuration file kept as config.json.bak");
        const QString id = config().userID();
        QCOMPARE(id, id.toUpper());
        QVERIFY(!QUuid::fromString(id).isNull());
        QCOMPARE(readConfig(*home).value(u"userID").toString(), id);
        QFile backup(home->configFile() + QStringLiteral(".bak"));
        QVERIFY(backup.open(QIODevice::ReadOnly));
        // The backup keeps the user's bytes exactly as they were.
        QCOMPARE(backup.readAll(), content);
    }

    // A stored shortcut counts only when it has both a key and valid modifiers. Here showMain has
    // no modifiers and plainPaste has -1, so both read as unset, while clearHistory is complete
    // with 7 and 4096.
    void bindings()
    {
        writeConfig(
            *home,
            "{" + required
                + ",\"showMainHotKeyKeyCode\":40,\"clearHistoryHotKeyKeyCode\":7,\"clearHistoryHotKeyModifiers\":4096,"
                  "\"plainPasteHotKeyKeyCode\":9,\"plainPasteHotKeyModifiers\":-1}");
        QCOMPARE(config().hotKeyBinding(HotKeyAction::showMain), std::nullopt);
        QCOMPARE(config().hotKeyBinding(HotKeyAction::clearHistory),
                 std::optional<HotKeyBinding>(HotKeyBinding{7, 4096}));
        QCOMPARE(config().hotKeyBinding(HotKeyAction::plainPaste), std::nullopt);

        config().setHotKeyBinding(HotKeyAction::pasteMenu, 40, 0x900);
        QCOMPARE(config().hotKeyBinding(HotKeyAction::pasteMenu),
                 std::optional<HotKeyBinding>(HotKeyBinding{40, 0x900}));
        // Clearing the paste menu's shortcut writes its default of 9 and 768 back, so it cannot be
        // left without one.
        config().setHotKeyBinding(HotKeyAction::pasteMenu, std::nullopt, std::nullopt);
        QCOMPARE(readConfig(*home).value(u"hotKeyKeyCode").toInt(), 9);
        QCOMPARE(readConfig(*home).value(u"hotKeyModifiers").toInt(), 768);

        // The other shortcuts have no default, so clearing one removes both of its members from
        // the file.
        config().setHotKeyBinding(HotKeyAction::clearHistory, std::nullopt, std::nullopt);
        QVERIFY(!readConfig(*home).contains(u"clearHistoryHotKeyKeyCode"));
        QVERIFY(!readConfig(*home).contains(u"clearHistoryHotKeyModifiers"));
        QCOMPARE(config().hotKeyBinding(HotKeyAction::clearHistory), std::nullopt);
    }

    // A non-empty value in the user's file wins, then the environment variable, then the local
    // JSON file. The environment is looked up at each call, so url() changes right after qputenv,
    // while a rewritten configuration file needs reopen.
    void credentialOrder()
    {
        QTemporaryDir resources;
        const QString local = resources.filePath(QStringLiteral("backend.local.json"));
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"SUPABASE_URL\":\"https://local.example\",\"SUPABASE_ANON_KEY\":42}");
        // Closed so that the content is on disk before the lookup opens the file by its path.
        file.close();
        const auto url = [&] {
            return config().supabaseCredential(Config::CredentialField::supabaseURL, QStringLiteral("SUPABASE_URL"),
                                               {local});
        };
        const auto key = [&] {
            return config().supabaseCredential(Config::CredentialField::supabaseAnonKey,
                                               QStringLiteral("SUPABASE_ANON_KEY"), {local});
        };

        QCOMPARE(url(), QStringLiteral("https://local.example"));
        // The local file holds the number 42 here; a value that is not a string counts as absent.
        QCOMPARE(key(), QString());
        qputenv("SUPABASE_URL", "https://env.example");
        QCOMPARE(url(), QStringLiteral("https://env.example"));
        writeConfig(*home, "{\"supabaseURL\":\"\",\"supabaseAnonKey\":\"file-key\",\"userID\":\"X\"}");
        reopen();
        // The empty supabaseURL in the file does not hide the environment's value.
        QCOMPARE(url(), QStringLiteral("https://env.example"));
        QCOMPARE(key(), QStringLiteral("file-key"));
        writeConfig(*home, "{\"supabaseURL\":\"https://file.example\",\"supabaseAnonKey\":\"\",\"userID\":\"X\"}");
        reopen();
        QCOMPARE(url(), QStringLiteral("https://file.example"));
        // The environment belongs to the process and would outlast this test.
        qunsetenv("SUPABASE_URL");
    }

    // The name is the part before the first dot, each word with a capital and the rest in small
    // letters; a hyphen or a space starts a new word. ".hidden" has nothing before its dot, so the
    // fallback is used as for an empty host name.
    void deviceName_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first label capitalised") << "studio-mac.local.lan"
                                                 << "Studio-Mac";
        QTest::newRow("upper case") << "WORKSTATION"
                                    << "Workstation";
        QTest::newRow("empty") << ""
                               << "Linux";
        QTest::newRow("leading dot") << ".hidden"
                                     << "Linux";
        QTest::newRow("words") << "my laptop"
                               << "My Laptop";
    }
    void deviceName()
    {
        QFETCH(QString, host);
        QFETCH(QString, expected);
        QCOMPARE(deviceNameFromHostName(host, QStringLiteral("Linux")), expected);
    }

    void storedDeviceNameWins()
    {
        config().setDeviceName(QStringLiteral("Desk"));
        QCOMPARE(config().deviceName(), QStringLiteral("Desk"));
        // An empty name means none is stored, and the getter falls back to a name that is not
        // empty.
        config().setDeviceName(QString());
        QVERIFY(!config().deviceName().isEmpty());
    }

    // The second file differs only in captureText, and the Config must keep answering false from
    // its first read.
    void cacheIgnoresLaterHandEdits()
    {
        writeConfig(*home, "{" + required + ",\"captureText\":false}");
        QVERIFY(!config().captureText());
        writeConfig(*home, "{" + required + ",\"captureText\":true}");
        QVERIFY(!config().captureText());
    }

    // Every row sets a value that differs from the default, such as 120 for a limit of 50; an
    // equal one would announce nothing.
    void settersAnnounceChanges_data()
    {
        QTest::addColumn<std::function<void(Config&)>>("change");
        QTest::addColumn<QByteArray>("signal");
        // The parameter type turns each lambda into the std::function that the column was declared
        // with, as QtTest accepts only the exact type.
        const auto row = [](const char* name, std::function<void(Config&)> change, const char* signal) {
            QTest::newRow(name) << change << QByteArray(signal);
        };
        row(
            "shortcut", [](Config& c) { c.setHotKeyBinding(HotKeyAction::plainPaste, 9, 0x1200); },
            SIGNAL(hotKeyDidChange()));
        row(
            "icon", [](Config& c) { c.setStatusIconName(QStringLiteral("paperclip")); }, SIGNAL(statusIconDidChange()));
        row(
            "diagnostics", [](Config& c) { c.setDiagnosticsEnabled(false); }, SIGNAL(diagnosticsSettingDidChange()));
        row(
            "sync switch", [](Config& c) { c.setSyncEnabled(false); }, SIGNAL(syncSettingsDidChange()));
        row(
            "sync images", [](Config& c) { c.setSyncImages(false); }, SIGNAL(syncSettingsDidChange()));
        row(
            "device name", [](Config& c) { c.setDeviceName(QStringLiteral("Desk")); }, SIGNAL(syncSettingsDidChange()));
        row(
            "capture", [](Config& c) { c.setCaptureFiles(false); }, SIGNAL(captureSettingsDidChange()));
        row(
            "history size", [](Config& c) { c.setHistoryLimit(120); }, SIGNAL(captureSettingsDidChange()));
        row(
            "excluded apps", [](Config& c) { c.setExcludedBundleIDs({QStringLiteral("org.example.Vault")}); },
            SIGNAL(captureSettingsDidChange()));
    }
    void settersAnnounceChanges()
    {
        QFETCH(std::function<void(Config&)>, change);
        QFETCH(QByteArray, signal);
        config().userID(); // the file exists before the change
        QSignalSpy group(&config(), signal.constData());
        QSignalSpy any(&config(), &Config::changed);
        change(config());
        // One change gives one signal of its group and one general signal, so listeners of either
        // kind do their work once.
        QCOMPARE(group.count(), 1);
        QCOMPARE(any.count(), 1);
        // The same value again changes nothing and announces nothing.
        change(config());
        QCOMPARE(group.count(), 1);
        QCOMPARE(any.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
