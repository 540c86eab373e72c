/*
 * Checks how Config fills in defaults, clamps values, replaces unusable files and saves its JSON
 * settings, along with the helper functions for status icons and device names. A test starts with
 * a new TestHome and an empty cache, then either puts a file in place with writeConfig before the
 * first read, or calls a setter and inspects the saved JSON through readConfig. Config keeps what
 * it has read, so a file written by hand counts only before that first read or after resetCache.
 */
#include "Config.h"
#include "TestHome.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <sys/stat.h>

namespace {

// mkpath also succeeds when the folder exists, so a test can call this repeatedly. Truncate leaves
// no tail of a longer earlier file, and the QFile destructor flushes and closes before Config
// reads.
void writeConfig(const TestHome& home, const QByteArray& json)
{
    QVERIFY(QDir().mkpath(QFileInfo(home.configFile()).path()));
    QFile file(home.configFile());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(json);
}

// A missing or unparsable file gives an empty object, so lookups on the result return their
// fallback value instead of failing here.
QJsonObject readConfig(const TestHome& home)
{
    QFile file(home.configFile());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Members without the surrounding braces, so that a test can append its own setting after a comma.
// Without userID the file would be rejected as a whole, as undecodableFile shows.
const QByteArray required = "\"supabaseURL\":\"\",\"supabaseAnonKey\":\"\",\"userID\":\"ABC\"";

} // namespace

class TestConfig : public QObject {
    Q_OBJECT
    std::unique_ptr<TestHome> home;

private Q_SLOTS:
    void init()
    {
        home = std::make_unique<TestHome>();
        // Values inherited from the shell would win over the resource file in credentialOrder.
        qunsetenv("SUPABASE_URL");
        qunsetenv("SUPABASE_ANON_KEY");
        // Reset once the new home exists, so that the next read takes its file and not values
        // remembered from an earlier test.
        Config::resetCache();
    }
    void cleanup()
    {
        home.reset();
        Config::resetCache();
    }

    void defaultsWithoutFile()
    {
        QVERIFY(Config::captureText() && Config::captureImages() && Config::captureFiles());
        QVERIFY(Config::syncEnabled() && Config::syncText() && Config::syncImages());
        QVERIFY(Config::encryptionEnabled() && Config::diagnosticsEnabled());
        QCOMPARE(Config::historyLimit(), 50);
        QCOMPARE(Config::hotKeyBinding(HotKeyAction::pasteMenu), std::optional<HotKeyBinding>(HotKeyBinding{9, 768}));
        // Of the four actions, pasteMenu alone has a built-in binding; the others stay unbound
        // until one is stored.
        QCOMPARE(Config::hotKeyBinding(HotKeyAction::showMain), std::nullopt);
        QCOMPARE(Config::hotKeyBinding(HotKeyAction::clearHistory), std::nullopt);
        QCOMPARE(Config::hotKeyBinding(HotKeyAction::plainPaste), std::nullopt);
        QCOMPARE(Config::statusIconName(), QStringLiteral("doc.on.clipboard"));
        QVERIFY(Config::excludedBundleIDs().isEmpty());
        // The getters above must not create the file; writing is left to the setters and to
        // userID().
        QVERIFY(!QFile::exists(home->configFile()));
    }

    void firstSetterWritesPrivateFile()
    {
        Config::setCaptureImages(false);
        QVERIFY(!Config::captureImages());
        const QJsonObject saved = readConfig(*home);
        const QStringList keys = saved.keys();
        // Compared as sets because key order does not matter. Settings that were not touched, such
        // as historyLimit, must be absent, so their defaults are not frozen into the file.
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()),
                 (QSet<QString>{"supabaseURL", "supabaseAnonKey", "userID", "deviceName", "syncText", "syncImages",
                                "encryptionEnabled", "captureImages"}));
        // The fallback is true, the opposite of the expected value, so a missing or non-boolean
        // entry fails too.
        QCOMPARE(saved.value(u"captureImages").toBool(true), false);
        const QString id = saved.value(u"userID").toString();
        QCOMPARE(id, id.toUpper());
        QVERIFY(!QUuid::fromString(id).isNull());
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(home->configFile()).constData(), &info), 0);
        // The mask drops the file type bits from st_mode and leaves the permissions: read and
        // write for the owner, nothing for others.
        QCOMPARE(int(info.st_mode & 0777), 0600);
        QVERIFY(!QFile::exists(home->configFile() + QStringLiteral(".tmp")));

        // After the reset the values have to come from disk, which also proves that the generated
        // userID is kept and not created anew.
        Config::resetCache();
        QVERIFY(!Config::captureImages());
        QCOMPARE(Config::userID(), id);
    }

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
        // The stored bytes are spliced in without quotes, so they arrive as a JSON number. With 3
        // the file ends in "historyLimit":3 and the getter returns the lower bound 10; 10000
        // returns the upper bound 500, and 120 is left alone.
        writeConfig(*home, "{" + required + ",\"historyLimit\":" + stored + "}");
        QCOMPARE(Config::historyLimit(), expected);
    }

    void settingLimitClamps()
    {
        Config::setHistoryLimit(0);
        // Looks into the file, not at the getter: 0 must already be saved as 10, not merely
        // corrected when read.
        QCOMPARE(readConfig(*home).value(u"historyLimit").toInt(), 10);
        Config::setHistoryLimit(9999);
        QCOMPARE(Config::historyLimit(), 500);
    }

    void statusIcon()
    {
        writeConfig(*home, "{" + required + ",\"statusIconName\":\"star\"}");
        QCOMPARE(Config::statusIconName(), QStringLiteral("doc.on.clipboard"));
        Config::setStatusIconName(QStringLiteral("paperclip"));
        QCOMPARE(Config::statusIconName(), QStringLiteral("paperclip"));
        // Names are matched with case, so this one is unknown and the default icon is saved in its
        // place.
        Config::setStatusIconName(QStringLiteral("Paperclip"));
        QCOMPARE(readConfig(*home).value(u"statusIconName").toString(), QStringLiteral("doc.on.clipboard"));
        QCOMPARE(allowedStatusIcons(), (QStringList{"doc.on.clipboard", "list.clipboard", "paperclip"}));
    }

    void undecodableFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        // This row stores captureText as false, yet the test expects true: one missing required
        // key discards the whole file, including its valid settings.
        QTest::newRow("no userID") << QByteArray("{\"supabaseURL\":\"\",\"supabaseAnonKey\":\"\",\"captureText\":false}");
        QTest::newRow("not json") << QByteArray("not json at all");
        QTest::newRow("wrong type") << QByteArray("{" + required + ",\"captureText\":\"no\"}");
        QTest::newRow("fractional limit") << QByteArray("{" + required + ",\"historyLimit\":12.5}");
    }
    void undecodableFile()
    {
        QFETCH(QByteArray, content);
        writeConfig(*home, content);
        QVERIFY(Config::captureText());
        // Has to be registered before userID(), and the test fails if the message does not arrive
        // afterwards. This also pins down the moment of the backup: reading captureText above
        // leaves the bad file alone, while userID() needs a lasting id and so replaces it.
        QTest::ignoreMessage(QtInfoMsg, "Unreadable configuration file kept as config.json.bak");
        const QString id = Config::userID();
        QCOMPARE(id, id.toUpper());
        QVERIFY(!QUuid::fromString(id).isNull());
        QCOMPARE(readConfig(*home).value(u"userID").toString(), id);
        QFile backup(home->configFile() + QStringLiteral(".bak"));
        QVERIFY(backup.open(QIODevice::ReadOnly));
        // The backup must match the rejected file byte for byte, so that a user can still recover
        // settings from it.
        QCOMPARE(backup.readAll(), content);
    }

    void bindings()
    {
        // Covers three cases: a key code without modifiers and a pair with negative modifiers both
        // read as unbound, while the complete pair 7 and 4096 is accepted.
        writeConfig(*home, "{" + required + ",\"showMainHotKeyKeyCode\":40,\"clearHistoryHotKeyKeyCode\":7,\"clearHistoryHotKeyModifiers\":4096,\"plainPasteHotKeyKeyCode\":9,\"plainPasteHotKeyModifiers\":-1}");
        QCOMPARE(Config::hotKeyBinding(HotKeyAction::showMain), std::nullopt);
        QCOMPARE(Config::hotKeyBinding(HotKeyAction::clearHistory), std::optional<HotKeyBinding>(HotKeyBinding{7, 4096}));
        QCOMPARE(Config::hotKeyBinding(HotKeyAction::plainPaste), std::nullopt);

        Config::setHotKeyBinding(HotKeyAction::pasteMenu, 40, 0x900);
        QCOMPARE(Config::hotKeyBinding(HotKeyAction::pasteMenu), std::optional<HotKeyBinding>(HotKeyBinding{40, 0x900}));
        // Clearing pasteMenu writes its default pair 9 and 768 back, whereas clearing clearHistory
        // below removes both of its keys from the file.
        Config::setHotKeyBinding(HotKeyAction::pasteMenu, std::nullopt, std::nullopt);
        QCOMPARE(readConfig(*home).value(u"hotKeyKeyCode").toInt(), 9);
        QCOMPARE(readConfig(*home).value(u"hotKeyModifiers").toInt(), 768);

        Config::setHotKeyBinding(HotKeyAction::clearHistory, std::nullopt, std::nullopt);
        QVERIFY(!readConfig(*home).contains(u"clearHistoryHotKeyKeyCode"));
        QVERIFY(!readConfig(*home).contains(u"clearHistoryHotKeyModifiers"));
        QCOMPARE(Config::hotKeyBinding(HotKeyAction::clearHistory), std::nullopt);
    }

    // The configuration file comes first, then the environment, then the resource file. An empty
    // string counts as not set and passes the search on, and a value that is not a string, like
    // the 42 here, gives an empty result.
    void credentialOrder()
    {
        QTemporaryDir resources;
        const QString local = resources.filePath(QStringLiteral("backend.local.json"));
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"SUPABASE_URL\":\"https://local.example\",\"SUPABASE_ANON_KEY\":42}");
        file.close();
        // Lambdas, so that the lookup is repeated after each change to the environment or the
        // file.
        const auto url = [&] { return Config::supabaseCredential(Config::CredentialField::supabaseURL, QStringLiteral("SUPABASE_URL"), {local}); };
        const auto key = [&] { return Config::supabaseCredential(Config::CredentialField::supabaseAnonKey, QStringLiteral("SUPABASE_ANON_KEY"), {local}); };

        QCOMPARE(url(), QStringLiteral("https://local.example"));
        QCOMPARE(key(), QString());
        qputenv("SUPABASE_URL", "https://env.example");
        QCOMPARE(url(), QStringLiteral("https://env.example"));
        writeConfig(*home, "{\"supabaseURL\":\"\",\"supabaseAnonKey\":\"file-key\",\"userID\":\"X\"}");
        // Without the reset the lookups could still answer from the configuration cached before
        // this write.
        Config::resetCache();
        QCOMPARE(url(), QStringLiteral("https://env.example"));
        QCOMPARE(key(), QStringLiteral("file-key"));
        writeConfig(*home, "{\"supabaseURL\":\"https://file.example\",\"supabaseAnonKey\":\"\",\"userID\":\"X\"}");
        Config::resetCache();
        QCOMPARE(url(), QStringLiteral("https://file.example"));
        // init() unsets it as well, which covers a run where a failed comparison above returned
        // early.
        qunsetenv("SUPABASE_URL");
    }

    // The host name is cut at its first dot, then words separated by a hyphen or space get a
    // capital and lower case for the rest: studio-mac.local.lan becomes studio-mac and then
    // Studio-Mac. When nothing stands before the dot, the fallback is used.
    void deviceName_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first label capitalised") << "studio-mac.local.lan" << "Studio-Mac";
        QTest::newRow("upper case") << "WORKSTATION" << "Workstation";
        QTest::newRow("empty") << "" << "Linux";
        QTest::newRow("leading dot") << ".hidden" << "Linux";
        QTest::newRow("words") << "my laptop" << "My Laptop";
    }
    void deviceName()
    {
        QFETCH(QString, host);
        QFETCH(QString, expected);
        QCOMPARE(deviceNameFromHostName(host, QStringLiteral("Linux")), expected);
    }

    void storedDeviceNameWins()
    {
        Config::setDeviceName(QStringLiteral("Desk"));
        QCOMPARE(Config::deviceName(), QStringLiteral("Desk"));
        // An empty name removes the override; the name that takes its place depends on the
        // machine, so the test asks only that there is one.
        Config::setDeviceName(QString());
        QVERIFY(!Config::deviceName().isEmpty());
    }

    void cacheIgnoresLaterHandEdits()
    {
        writeConfig(*home, "{" + required + ",\"captureText\":false}");
        QVERIFY(!Config::captureText());
        // The cache was filled by the getter above, so this edit stays unseen until resetCache.
        writeConfig(*home, "{" + required + ",\"captureText\":true}");
        QVERIFY(!Config::captureText());
    }
};

QTEST_GUILESS_MAIN(TestConfig)
#include "tst_config.moc"
