/*
 * Checks how clipboard entries turn into JSON and back, which timestamps are read, which backend
 * addresses are accepted, and which attachment addresses a backend will allow for a user. Entries
 * start from one shared sample, and tests add optional fields to see which of them reach the
 * stored record and which the broadcast payload. A BackendConfiguration must be created
 * successfully before endpoints or attachment addresses can be derived from it. Refusals are
 * compared with TrovError values, whose user-facing texts are checked last.
 */
#include "TrovCore/BackendConfiguration.h"
#include "TrovCore/ClipboardEntry.h"
#include "TrovCore/Timestamp.h"
#include "TrovCore/TrovError.h"

#include <QJsonDocument>
#include <QtTest>

// Needed for the error column of errorTexts_data.
Q_DECLARE_METATYPE(TrovError)

namespace {

// Text that is not valid JSON gives an empty object and no error, so a slip in a row's literal
// looks like missing fields.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// Kept in lower case because it also serves as the folder name in the attachment rows, where case
// matters.
const QString userID = QStringLiteral("8f14e45f-ceea-467f-a0e6-3f5c5c6c0d11");

// Sets the id and the required fields and leaves the optional ones unset, so a test sees just the
// optional fields it adds itself.
ClipboardEntry textEntry()
{
    ClipboardEntry entry;
    entry.id = QUuid::fromString(QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
    entry.user_id = userID;
    entry.content = QStringLiteral("ENC2:AAAA");
    entry.content_type = QStringLiteral("text/plain");
    entry.device_source = QStringLiteral("Laptop");
    return entry;
}

} // namespace

class TestSyncRecord : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void entryWritesOnlyPresentFields();
    void entryRoundTrip();
    void entryReading_data();
    void entryReading();
    void payloadHasExactlyTheBroadcastKeys();
    void payloadDrawsAnIdWhenNone();
    void timestamps_data();
    void timestamps();
    void configuration_data();
    void configuration();
    void derivedAddressesAreNormalised();
    void attachmentURL_data();
    void attachmentURL();
    void errorTexts_data();
    void errorTexts();
};

void TestSyncRecord::entryWritesOnlyPresentFields()
{
    const QJsonObject object = textEntry().toJson();
    // QJsonObject returns its keys sorted, so expected lists have to be alphabetical.
    QCOMPARE(object.keys(), (QStringList{"content", "content_type", "device_source", "id", "user_id"}));
    // The sample id is given in lower case and must be written in upper case.
    QCOMPARE(object.value("id").toString(), QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));

    ClipboardEntry file = textEntry();
    // Zero is a size that is present. Whether the field is written must depend on the optional
    // being set, not on its value.
    file.file_size = 0;
    QVERIFY(file.toJson().contains("file_size"));
    // The default of -1 would show if the field were missing or not a whole number.
    QCOMPARE(file.toJson().value("file_size").toInteger(-1), 0);
}

void TestSyncRecord::entryRoundTrip()
{
    ClipboardEntry entry = textEntry();
    entry.file_url = QStringLiteral("https://x.supabase.co/storage/v1/object/clipboard-files/a/b.trov");
    entry.file_name = QStringLiteral("Übersicht.pdf");
    // This is 2^53 + 1. Passed through a double it would become 9007199254740992 and the
    // comparison below would fail.
    entry.file_size = 9'007'199'254'740'993; // beyond a double's exact range
    entry.created_at = QDateTime(QDate(2025, 11, 3), QTime(9, 32, 55, 123), QTimeZone::utc());
    entry.otp_sender = QStringLiteral("Bank");
    // Goes through real JSON text, so writing and parsing numbers and dates is covered as well,
    // not just the object in memory.
    const auto bytes = QJsonDocument(entry.toJson()).toJson();
    QCOMPARE(ClipboardEntry::fromJson(QJsonDocument::fromJson(bytes).object()), entry);
}

void TestSyncRecord::entryReading_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<bool>("decodes");
    QTest::newRow("required only") << json(R"({"user_id":"u","content":"c","content_type":"t","device_source":"d"})")
                                   << true;
    QTest::newRow("without device_source") << json(R"({"user_id":"u","content":"c","content_type":"t"})") << false;
    // A required field that is null is treated like a missing one, while the optional fields
    // further down may be null.
    QTest::newRow("device_source null") << json(
        R"({"user_id":"u","content":"c","content_type":"t","device_source":null})")
                                        << false;
    QTest::newRow("content a number") << json(R"({"user_id":"u","content":1,"content_type":"t","device_source":"d"})")
                                      << false;
    QTest::newRow("nulls for optionals") << json(
        R"({"id":null,"user_id":"u","content":"c","content_type":"t","device_source":"d","file_url":null,"file_name":null,"file_size":null,"created_at":null,"otp_sender":null})")
                                         << true;
    // Ids are written in upper case but read in either case.
    QTest::newRow("lower-case id") << json(
        R"({"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","user_id":"u","content":"c","content_type":"t","device_source":"d"})")
                                   << true;
    QTest::newRow("id not a uuid") << json(
        R"({"id":"12","user_id":"u","content":"c","content_type":"t","device_source":"d"})")
                                   << false;
    QTest::newRow("file_size fraction") << json(
        R"({"user_id":"u","content":"c","content_type":"t","device_source":"d","file_size":1.5})")
                                        << false;
    QTest::newRow("file_size text") << json(
        R"({"user_id":"u","content":"c","content_type":"t","device_source":"d","file_size":"3"})")
                                    << false;
    // Six fraction digits are more than a QDateTime can hold; the entry must still decode.
    QTest::newRow("microsecond created_at") << json(
        R"({"user_id":"u","content":"c","content_type":"t","device_source":"d","created_at":"2024-05-01T12:34:56.123456+00:00"})")
                                            << true;
    // An optional field that is present but unreadable makes the whole entry fail instead of being
    // dropped silently.
    QTest::newRow("garbage created_at") << json(
        R"({"user_id":"u","content":"c","content_type":"t","device_source":"d","created_at":"yesterday"})")
                                        << false;
}

void TestSyncRecord::entryReading()
{
    QFETCH(QJsonObject, object);
    QFETCH(bool, decodes);
    const auto entry = ClipboardEntry::fromJson(object);
    QCOMPARE(entry.has_value(), decodes);
    // A missing key gives an undefined value, for which isNull() is false, so this check acts only
    // on the row with an explicit null.
    if (entry && object.value("file_url").isNull()) QVERIFY(!entry->file_url);
    // The rows with an id that decodes use the sample's id. QUuid compares the value, so the
    // letter case in the JSON does not matter.
    if (entry && object.contains("id") && !object.value("id").isNull()) QCOMPARE(entry->id, textEntry().id);
}

void TestSyncRecord::payloadHasExactlyTheBroadcastKeys()
{
    ClipboardEntry entry = textEntry();
    entry.file_url = QStringLiteral("https://h/x");
    entry.file_name = QStringLiteral("a.png");
    entry.file_size = 12;
    // This field and otp_sender are set on purpose: both must be absent from the payload's keys
    // below.
    entry.created_at = QDateTime::currentDateTimeUtc();
    entry.otp_sender = QStringLiteral("Bank");
    const QJsonObject payload = entryPayload(entry);
    QCOMPARE(payload.keys(),
             (QStringList{"content", "content_type", "device_source", "file_name", "file_size", "file_url", "id",
                          "user_id"}));
    QCOMPARE(payload.value("id").toString(), QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"));
    QCOMPARE(payload.value("file_size").toInteger(), 12);
    QCOMPARE(entryPayload(textEntry()).keys(),
             (QStringList{"content", "content_type", "device_source", "id", "user_id"}));
}

// Each call draws a new id for an entry that has none and does not store it in the entry. A caller
// that needs the same id twice has to set it beforehand.
void TestSyncRecord::payloadDrawsAnIdWhenNone()
{
    ClipboardEntry entry = textEntry();
    entry.id.reset();
    const QString first = entryPayload(entry).value("id").toString();
    const QString second = entryPayload(entry).value("id").toString();
    // fromString gives a null UUID for text it cannot read, so this also proves the form of the
    // drawn id.
    QVERIFY(!QUuid::fromString(first).isNull());
    QVERIFY(first != second);
}

void TestSyncRecord::timestamps_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected"); // invalid = refused
    // The accepted rows state this same instant in different notations, some with a fraction
    // added.
    const QDateTime base(QDate(2025, 11, 3), QTime(9, 32, 55), QTimeZone::utc());
    QTest::newRow("Z") << "2025-11-03T09:32:55Z" << base;
    QTest::newRow("+00:00") << "2025-11-03T09:32:55+00:00" << base;
    QTest::newRow("space separator") << "2025-11-03 09:32:55+00" << base;
    // The offset is subtracted to reach UTC: 11:32:55 minus 2 hours is 09:32:55. In the next row,
    // 04:02:55 plus 5:30 gives the same.
    QTest::newRow("+0200") << "2025-11-03T11:32:55+0200" << base;
    QTest::newRow("-05:30") << "2025-11-03T04:02:55-05:30" << base;
    QTest::newRow("milliseconds") << "2025-11-03T09:32:55.877Z" << base.addMSecs(877);
    // Only the first three fraction digits count: .123456 becomes 123 ms.
    QTest::newRow("microseconds") << "2025-11-03T09:32:55.123456+00:00" << base.addMSecs(123);
    // Cut off, not rounded; rounding would carry into second 56.
    QTest::newRow("nine digits") << "2025-11-03T09:32:55.999999999Z" << base.addMSecs(999);
    // The digits are a decimal fraction: .5 is 500 ms, not 5.
    QTest::newRow("one digit") << "2025-11-03T09:32:55.5Z" << base.addMSecs(500);
    // Nine digits are the longest fraction accepted.
    QTest::newRow("ten digits") << "2025-11-03T09:32:55.1234567890Z" << QDateTime();
    QTest::newRow("dot without digits") << "2025-11-03T09:32:55.Z" << QDateTime();
    // Without a zone the instant is unknown, so the text is refused rather than taken as local
    // time or UTC.
    QTest::newRow("no zone") << "2025-11-03T09:32:55" << QDateTime();
    QTest::newRow("month 13") << "2025-13-03T09:32:55Z" << QDateTime();
    // Some ISO 8601 readers take 24:00:00 as the midnight that ends the day; here it is refused.
    QTest::newRow("hour 24") << "2025-11-03T24:00:00Z" << QDateTime();
    QTest::newRow("offset +24") << "2025-11-03T09:32:55+24:00" << QDateTime();
    QTest::newRow("garbage") << "not a date" << QDateTime();
    QTest::newRow("trailing text") << "2025-11-03T09:32:55Z!" << QDateTime();
    // These are digits to Unicode, so a check for digits in general would let them in. Only 0 to 9
    // may pass.
    QTest::newRow("arabic-indic digits") << QStringLiteral("٢٠٢٥-11-03T09:32:55Z") << QDateTime();
}

void TestSyncRecord::timestamps()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    const auto parsed = Timestamp::parse(text);
    // An invalid QDateTime in the row means that parsing must fail.
    QCOMPARE(parsed.has_value(), expected.isValid());
    if (parsed) QCOMPARE(*parsed, expected);
}

void TestSyncRecord::configuration_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("local");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https") << "https://abc.supabase.co"
                           << "anon" << false << true;
    QTest::newRow("https with trailing slash") << "https://abc.supabase.co/"
                                               << "anon" << false << true;
    // Allowing a local backend does not open plain http for other hosts.
    QTest::newRow("http elsewhere") << "http://abc.supabase.co"
                                    << "anon" << true << false;
    QTest::newRow("http localhost, local allowed") << "http://localhost:54321"
                                                   << "anon" << true << true;
    // The same address as above; only the local flag decides.
    QTest::newRow("http localhost, not allowed") << "http://localhost:54321"
                                                 << "anon" << false << false;
    QTest::newRow("http 127.0.0.1, local allowed") << "http://127.0.0.1:8080"
                                                   << "anon" << true << true;
    QTest::newRow("http 127.0.0.2") << "http://127.0.0.2:8080"
                                    << "anon" << true << false;
    // Begins with "localhost" but names another host, so comparing only the beginning would be
    // wrong.
    QTest::newRow("http localhost.evil.com") << "http://localhost.evil.com"
                                             << "anon" << true << false;
    QTest::newRow("ftp") << "ftp://abc.supabase.co"
                         << "anon" << true << false;
    QTest::newRow("user name") << "https://me@abc.supabase.co"
                               << "anon" << false << false;
    QTest::newRow("user and password") << "https://me:pw@abc.supabase.co"
                                       << "anon" << false << false;
    QTest::newRow("query") << "https://abc.supabase.co?x=1"
                           << "anon" << false << false;
    QTest::newRow("fragment") << "https://abc.supabase.co#x"
                              << "anon" << false << false;
    // The third slash starts the path, which leaves the host empty.
    QTest::newRow("no host") << "https:///path"
                             << "anon" << false << false;
    // Without a scheme the text is read as a relative path, so there is neither scheme nor host to
    // check.
    QTest::newRow("not a url") << "abc.supabase.co"
                               << "anon" << false << false;
    QTest::newRow("empty") << ""
                           << "anon" << false << false;
    // Blank keys count as missing, and the next row shows that tabs and line breaks are blank too.
    QTest::newRow("key of three spaces") << "https://abc.supabase.co"
                                         << "   " << false << false;
    QTest::newRow("key of line breaks") << "https://abc.supabase.co"
                                        << "\n\t\n"
                                        << false << false;
}

void TestSyncRecord::configuration()
{
    QFETCH(QString, url);
    QFETCH(QString, key);
    QFETCH(bool, local);
    QFETCH(bool, accepted);
    const auto configuration = BackendConfiguration::create(url, key, local);
    QCOMPARE(configuration.has_value(), accepted);
    // One error covers each kind of refusal, so callers cannot tell from it which part was wrong.
    if (!accepted) QCOMPARE(configuration.error(), TrovError::notConfigured());
}

void TestSyncRecord::derivedAddressesAreNormalised()
{
    const auto plain = *BackendConfiguration::create("https://abc.supabase.co//", " anon ", false);
    // Blanks are ignored only when testing whether there is a key; the key itself is kept as
    // given.
    QCOMPARE(plain.publicKey(), QStringLiteral(" anon "));
    // Both trailing slashes are gone, so an endpoint path that starts with a slash can be appended
    // without doubling it.
    QCOMPARE(plain.url().toString(), QStringLiteral("https://abc.supabase.co"));
    QCOMPARE(plain.endpoint("/rest/v1/clipboard").toString(),
             QStringLiteral("https://abc.supabase.co/rest/v1/clipboard"));
    // The realtime address keeps host, port and path and changes only the scheme: https becomes
    // wss, and http becomes ws further down.
    QCOMPARE(plain.realtimeEndpoint("/realtime/v1/websocket").toString(),
             QStringLiteral("wss://abc.supabase.co/realtime/v1/websocket"));
    // A base with its own path keeps it in front of the endpoint path: /base/ and /auth/v1/user
    // give /base/auth/v1/user.
    const auto local = *BackendConfiguration::create("http://127.0.0.1:9000/base/", "anon", true);
    QCOMPARE(local.endpoint("/auth/v1/user").toString(), QStringLiteral("http://127.0.0.1:9000/base/auth/v1/user"));
    QCOMPARE(local.realtimeEndpoint("/realtime/v1/websocket").toString(),
             QStringLiteral("ws://127.0.0.1:9000/base/realtime/v1/websocket"));

    qputenv("TROV_ALLOW_LOCAL_BACKEND", "1");
    QVERIFY(BackendConfiguration::localTestingAllowed());
    // Only the exact text "1" switches local testing on; other values that look true do not.
    qputenv("TROV_ALLOW_LOCAL_BACKEND", "true");
    QVERIFY(!BackendConfiguration::localTestingAllowed());
    // Also leaves the process without the variable, so later tests do not inherit the setting.
    qunsetenv("TROV_ALLOW_LOCAL_BACKEND");
    QVERIFY(!BackendConfiguration::localTestingAllowed());
}

void TestSyncRecord::attachmentURL_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("accepted");
    const QString https = QStringLiteral("https://abc.supabase.co");
    const QString local = QStringLiteral("http://127.0.0.1:54321");
    const QString folder = QStringLiteral("/storage/v1/object/clipboard-files/") + userID + u'/';
    const QString object = folder + QStringLiteral("2f1e8c0a-1b2c-4d3e-8f40-5a6b7c8d9e0f.trov");
    const QString upper = userID.toUpper();
    QTest::newRow("object") << https << https + object << userID << true;
    // The user id may come in either case and is matched against the lower-case folder. The
    // address gets no such leeway, as the upper-case folder row shows.
    QTest::newRow("user id in upper case") << https << https + object << upper << true;
    QTest::newRow("local with port") << local << local + object << userID << true;
    QTest::newRow("another host") << https << QStringLiteral("https://evil.example") + object << userID << false;
    QTest::newRow("another scheme") << https << QStringLiteral("http://abc.supabase.co") + object << userID << false;
    QTest::newRow("another port") << local << QStringLiteral("http://127.0.0.1:54322") + object << userID << false;
    // 443 is the default port for https, so both addresses reach the same place; still, the port
    // must be written just as in the configuration.
    QTest::newRow("port where none is configured")
        << https << QStringLiteral("https://abc.supabase.co:443") + object << userID << false;
    QTest::newRow("another user's folder")
        << https << https + object << QStringLiteral("11111111-2222-4333-8444-555555555555") << false;
    // The folder does match the id here, so the refusal rests on the id not being a UUID.
    QTest::newRow("user id not a uuid") << https
                                        << https + QStringLiteral("/storage/v1/object/clipboard-files/abc/x.trov")
                                        << QStringLiteral("abc") << false;
    QTest::newRow("upper-case folder in the address")
        << https << https + QStringLiteral("/storage/v1/object/clipboard-files/") + upper + QStringLiteral("/x.trov")
        << userID << false;
    // Resolving the dots would lead out of the user's folder although the text begins with it.
    QTest::newRow("dot-dot piece") << https << https + folder + QStringLiteral("../other/x.trov") << userID << false;
    // %2e decodes to a dot, so the pieces have to be judged after decoding, not as written.
    QTest::newRow("encoded dot-dot") << https << https + folder + QStringLiteral("%2e%2e/other/x.trov") << userID
                                     << false;
    QTest::newRow("encoded upper-case dot-dot")
        << https << https + folder + QStringLiteral("%2E%2E/x.trov") << userID << false;
    QTest::newRow("dot piece") << https << https + folder + QStringLiteral("./x.trov") << userID << false;
    QTest::newRow("empty inner piece") << https << https + folder + QStringLiteral("a//x.trov") << userID << false;
    // Nothing follows the last slash, so no object is named.
    QTest::newRow("folder only") << https << https + folder << userID << false;
    QTest::newRow("backslash") << https << https + folder + QStringLiteral("a\\x.trov") << userID << false;
    QTest::newRow("encoded backslash") << https << https + folder + QStringLiteral("a%5Cx.trov") << userID << false;
    // Decodes to "../x.trov". Splitting into pieces before decoding would see one harmless-looking
    // name.
    QTest::newRow("encoded slash") << https << https + folder + QStringLiteral("..%2Fx.trov") << userID << false;
    QTest::newRow("encoded control character")
        << https << https + folder + QStringLiteral("a%0Ax.trov") << userID << false;
    // One decoding turns %252e into %2e and a second one into a dot, so a single pass would still
    // leave an encoded dot-dot in the path.
    QTest::newRow("double-encoded dot-dot")
        << https << https + folder + QStringLiteral("%252e%252e/x.trov") << userID << false;
    QTest::newRow("query") << https << https + object + QStringLiteral("?download=1") << userID << false;
    // A bare question mark is an empty query, which is not the same as having none; both this and
    // a filled one are refused.
    QTest::newRow("empty query") << https << https + object + u'?' << userID << false;
    QTest::newRow("fragment") << https << https + object + QStringLiteral("#x") << userID << false;
    QTest::newRow("user info") << https << QStringLiteral("https://me@abc.supabase.co") + object << userID << false;
    QTest::newRow("other bucket") << https
                                  << https + QStringLiteral("/storage/v1/object/other/") + userID
            + QStringLiteral("/x.trov")
                                  << userID << false;
    QTest::newRow("not a url") << https << QStringLiteral("::::") << userID << false;
    // 0xDE00 is the second half of a surrogate pair without its first, so it has no UTF-8 form and
    // cannot be percent-encoded faithfully.
    QTest::newRow("lone surrogate") << https
                                    << https + folder + QStringLiteral("a") + QChar(0xDE00) + QStringLiteral(".trov")
                                    << userID << false;
}

void TestSyncRecord::attachmentURL()
{
    QFETCH(QString, base);
    QFETCH(QString, address);
    QFETCH(QString, user);
    QFETCH(bool, accepted);
    // Local backends are allowed here so that the http base can be created; the https rows do not
    // depend on the flag.
    const auto configuration = *BackendConfiguration::create(base, "anon", true);
    const auto url = configuration.attachmentURL(address, user);
    QCOMPARE(url.has_value(), accepted);
    // An accepted address must come back exactly as given, with nothing normalised on the way.
    if (accepted)
        QCOMPARE(url->toString(QUrl::FullyEncoded), address);
    else
        QCOMPARE(url.error(), TrovError::unsafeFile());
}

void TestSyncRecord::errorTexts_data()
{
    QTest::addColumn<TrovError>("error");
    QTest::addColumn<QString>("text");
    // A 401 gets its own text, telling the user to sign in again, and the server's message does
    // not appear in it.
    QTest::newRow("401") << TrovError::server(401, "JWT expired") << "Your session expired. Sign in again.";
    // Other server errors show the status number; the server's message "boom" must not reach the
    // user.
    QTest::newRow("500") << TrovError::server(500, "boom") << "Sync could not complete (500). Please try again.";
    QTest::newRow("notConfigured") << TrovError::notConfigured() << "This build needs its Trov service configuration.";
    QTest::newRow("signedOut") << TrovError::signedOut() << "Sign in to sync your devices.";
    QTest::newRow("invalidResponse") << TrovError::invalidResponse()
                                     << "The service returned an invalid response. Try again.";
    QTest::newRow("invalidPairing") << TrovError::invalidPairing()
                                    << "Scan a Trov pairing QR code or paste its pairing link.";
    QTest::newRow("unsafeFile") << TrovError::unsafeFile() << "This attachment is not stored in your Trov account.";
    QTest::newRow("emptyContent") << TrovError::emptyContent() << "Add some text or a file before sending.";
    QTest::newRow("tooLarge") << TrovError::tooLarge() << "Choose a file smaller than 25 MB.";
}

void TestSyncRecord::errorTexts()
{
    QFETCH(TrovError, error);
    QFETCH(QString, text);
    QCOMPARE(error.description(), text);
}

// Q_OBJECT in a source file needs the moc output included after the class, as the next line does;
// without it the slots could not be found or linked.
QTEST_GUILESS_MAIN(TestSyncRecord)
#include "tst_syncrecord.moc"
