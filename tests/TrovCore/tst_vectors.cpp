/*
 * Checks the sealed formats in both directions. initTestCase loads a JSON file of vectors and
 * finds a Python interpreter, and both are kept for the other tests. Five tests walk one group of
 * vectors each and open the entries with our code. The last test seals fresh data, passes it to
 * the Python script in the same JSON layout, and then spoils one entry to see that the script
 * objects. Binary fields travel as Base64 throughout.
 */
#include "settings/Config.h"
#include "QuorrelCore/DeviceLink.h"
#include "QuorrelCore/UserConfig.h"
#include "TrovCore/AttachmentCrypto.h"
#include "TrovCore/Base64.h"
#include "TrovCore/E2ECrypto.h"

#include "TestHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtTest>

// Interoperability with an independent implementation of the sealed formats
// (tests/vectors/generate.py, on python3-cryptography): its vectors open here, and what is
// sealed here opens there.
class TestVectors : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void textPayloads();
    void attachments();
    void pairingLinks();
    void deviceLinks();
    void legacyPayloads();
    void ourSealsOpenInTheOtherImplementation();

private:
    // A missing group comes back as an empty array, and a loop over it would pass without testing
    // anything. initTestCase therefore rejects empty groups.
    QJsonArray group(const char* name) const { return m_vectors.value(QLatin1String(name)).toArray(); }
    // Runs "generate.py check" on `vectors`; returns its exit code and output.
    std::pair<int, QString> checkWithPython(const QJsonObject& vectors) const;

    QJsonObject m_vectors;
    QString m_python;
};

namespace {

// Invalid Base64 turns into an empty array instead of an error, so a malformed field has to show
// up in the caller's own check.
QByteArray bytes(const QJsonValue& base64) { return Base64::decodeStrict(base64.toString()).value_or(QByteArray()); }
QString text(const QJsonValue& value) { return value.toString(); }
QString base64(QByteArrayView data) { return Base64::encode(data); }

} // namespace

void TestVectors::initTestCase()
{
    // TROV_VECTORS replaces the default file, for example to test freshly generated vectors. Set
    // but empty counts as unset.
    const QByteArray override = qgetenv("TROV_VECTORS");
    const QString path = override.isEmpty() ? QStringLiteral(TROV_SOURCE_DIR "/tests/vectors/sealed-formats.json")
                                            : QString::fromLocal8Bit(override);
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const auto document = QJsonDocument::fromJson(file.readAll());
    QVERIFY(document.isObject());
    m_vectors = document.object();
    for (const char* name : {"text_payloads", "attachments", "pairing_links", "device_links", "legacy"})
        QVERIFY2(!group(name).isEmpty(), name);

    // Debian's interpreter, which has python3-cryptography, before any other on the PATH.
    m_python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    if (m_python.isEmpty()) m_python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QVERIFY2(!m_python.isEmpty(), "python3 not found");
}

void TestVectors::textPayloads()
{
    for (const auto& value : group("text_payloads")) {
        const auto entry = value.toObject();
        const auto opened = E2ECrypto::decrypt(text(entry["payload"]), bytes(entry["key"]));
        QVERIFY2(opened, qPrintable(text(entry["payload"])));
        QCOMPARE(*opened, text(entry["plaintext"]));
    }
}

void TestVectors::attachments()
{
    for (const auto& value : group("attachments")) {
        const auto entry = value.toObject();
        const auto opened = AttachmentCrypto::open(bytes(entry["sealed"]), bytes(entry["key"]), true);
        QVERIFY(opened);
        QCOMPARE(*opened, bytes(entry["plain"]));
    }
}

void TestVectors::pairingLinks()
{
    for (const auto& value : group("pairing_links")) {
        const auto entry = value.toObject();
        const auto key = E2ECrypto::parsePairingURL(text(entry["link"]));
        QVERIFY2(key, qPrintable(text(entry["link"])));
        QCOMPARE(key->view(), QByteArrayView(bytes(entry["key"])));
        // The link is also rebuilt from the key and must match as text, which pins the format we
        // write as well as the one we read.
        QCOMPARE(E2ECrypto::pairingURL(bytes(entry["key"]))->toString(), text(entry["link"]));
    }
}

void TestVectors::deviceLinks()
{
    for (const auto& value : group("device_links")) {
        const auto entry = value.toObject();
        const QByteArray privateKey = bytes(entry["private_key"]);
        // Deriving the public key checks the key pair by itself, so a mismatch there is not
        // mistaken for a fault in unwrapping.
        QCOMPARE(*DeviceLink::publicKey(privateKey), text(entry["public_key"]));
        const auto opened = DeviceLink::open(text(entry["wrapped"]), privateKey);
        QVERIFY(opened);
        QCOMPARE(opened->view(), QByteArrayView(bytes(entry["sync_key"])));
    }
}

void TestVectors::legacyPayloads()
{
    TestHome home;
    for (const auto& value : group("legacy")) {
        const auto entry = value.toObject();
        const QString payload = text(entry["payload"]);
        QCOMPARE(LegacyPayload::decrypt(payload, text(entry["install_id"])), text(entry["plaintext"]));
        // A payload that does not open is returned unchanged, with no error. One extra character
        // in the installation id is enough to cause this, so callers cannot tell failure from the
        // return type.
        QCOMPARE(LegacyPayload::decrypt(payload, text(entry["install_id"]) + u'x'), payload);

        // The application's form reads the installation id from config.json.
        UserConfig config;
        config.supabaseURL = QStringLiteral("https://example.supabase.co");
        config.supabaseAnonKey = QStringLiteral("anon");
        config.userID = text(entry["install_id"]);
        // QFile does not create missing directories, so the parent has to exist before the file is
        // opened.
        QDir().mkpath(QFileInfo(home.configFile()).path());
        QFile file(home.configFile());
        // The same file is rewritten for each vector; without truncation a longer earlier version
        // could leave its tail behind.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(config.toJson()).toJson());
        // Closing writes out the buffered data before Config reads the file by its path.
        file.close();
        QCOMPARE(Config(home.configFile()).decrypt(payload), text(entry["plaintext"]));
    }
}

// Returns -1 when the script could not be started, timed out or crashed, which keeps these cases
// apart from the exit codes 0 and 1 that the caller expects from the check itself.
std::pair<int, QString> TestVectors::checkWithPython(const QJsonObject& vectors) const
{
    QTemporaryFile file;
    if (!file.open()) return {-1, QStringLiteral("no temporary file")};
    file.write(QJsonDocument(vectors).toJson());
    // Another process reads the file by name while it is still open here, so the buffer must be
    // written out first. The file is deleted when this function returns, hence the wait for the
    // script below.
    file.flush();
    QProcess python;
    // Error output lands in the same text, so it appears in the failure message. In a successful
    // run the caller parses this text as JSON, so the script may print nothing else.
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(
        m_python,
        {QStringLiteral(TROV_SOURCE_DIR "/tests/vectors/generate.py"), QStringLiteral("check"), file.fileName()});
    if (!python.waitForFinished(60000)) return {-1, QStringLiteral("python did not finish")};
    return {python.exitStatus() == QProcess::NormalExit ? python.exitCode() : -1, QString::fromUtf8(python.readAll())};
}

void TestVectors::ourSealsOpenInTheOtherImplementation()
{
    QJsonArray texts, attachments, links, devices;
    // Plain ASCII, then text with two-, three- and four-byte UTF-8 characters, then a long one:
    // 3000 letters of two bytes each make 6000 bytes.
    const QStringList plainTexts{QStringLiteral("hello"), QStringLiteral("Grüße — 東京 🚀"), QString(3000, u'ж')};
    for (const QString& plain : plainTexts) {
        const auto key = E2ECrypto::generateSyncKey();
        texts.append(QJsonObject{
            {"key", base64(key.view())}, {"plaintext", plain}, {"payload", *E2ECrypto::encrypt(plain, key.view())}});
    }
    // Covers the one-byte case, a size above 65,536 bytes, and binary data that is not valid
    // UTF-8.
    for (const QByteArray& plain :
         {QByteArray("\x01", 1), QByteArray(1, 'a').repeated(70'000), QByteArray::fromHex("89504e470d0a1a0a")}) {
        const auto key = E2ECrypto::generateSyncKey();
        attachments.append(QJsonObject{{"key", base64(key.view())},
                                       {"plain", base64(plain)},
                                       {"sealed", base64(*AttachmentCrypto::seal(plain, key.view()))}});
    }
    for (int i = 0; i < 3; ++i) {
        // One sync key serves both formats in each round: it goes into a pairing link and is also
        // wrapped for a new device key.
        const auto key = E2ECrypto::generateSyncKey();
        links.append(QJsonObject{{"key", base64(key.view())}, {"link", E2ECrypto::pairingURL(key.view())->toString()}});
        const auto linkKey = DeviceLink::generatePrivateKey();
        const QString publicKey = *DeviceLink::publicKey(linkKey.view());
        devices.append(QJsonObject{{"private_key", base64(linkKey.view())},
                                   {"public_key", publicKey},
                                   {"sync_key", base64(key.view())},
                                   {"wrapped", *DeviceLink::seal(key.view(), publicKey)}});
    }
    QJsonObject ours{
        {"text_payloads", texts}, {"attachments", attachments}, {"pairing_links", links}, {"device_links", devices}};

    const auto [code, output] = checkWithPython(ours);
    QVERIFY2(code == 0, qPrintable(output));
    // Exit code 0 alone would not reveal skipped entries. The script's counts must match the three
    // items built for each group.
    QCOMPARE(QJsonDocument::fromJson(output.toUtf8()).object(),
             (QJsonObject{{"attachments", 3}, {"device_links", 3}, {"pairing_links", 3}, {"text_payloads", 3}}));

    // The check itself notices a value that does not open to its plain text.
    QJsonObject wrong = texts[1].toObject();
    wrong["plaintext"] = QStringLiteral("something else");
    texts[1] = wrong;
    ours["text_payloads"] = texts;
    const auto [wrongCode, wrongOutput] = checkWithPython(ours);
    // The code must be exactly 1: a -1 would mean that the script failed to run, not that it found
    // the wrong entry. The output must also name index 1, the one changed above.
    QCOMPARE(wrongCode, 1);
    QVERIFY2(wrongOutput.contains(QStringLiteral("text_payloads[1]")), qPrintable(wrongOutput));
}

QTEST_GUILESS_MAIN(TestVectors)
#include "tst_vectors.moc"
