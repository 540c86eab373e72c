/*
 * Checks the server's parsers, codecs and access rules in one process: bytes or strings go in, and
 * the parsed value, verdict or encoded frame is compared with an expected one. Apart from the two
 * phoenix slots, which hold their cases inline, a _data slot fills a table of named rows and the
 * slot of the same name runs once per row, fetching the columns by name. Refused input is folded
 * into the same column as good input, as -1 or an error code, so one comparison covers both. The
 * user ids and the clipboard table are shared but not changed, and no row depends on an earlier
 * one.
 */
#include "HttpWire.h"
#include "Jwt.h"
#include "Multipart.h"
#include "PhoenixCodec.h"
#include "RestQuery.h"
#include "RowRules.h"
#include "Timestamps.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

// Qt Test finds these private slots through the meta-object and runs a slot named X_data before X,
// so the two names have to match exactly. Rename one without the other and X finds no columns to
// fetch.
class TestServerParts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void queryParsing_data();
    void queryParsing();
    void queryErrors_data();
    void queryErrors();
    void changeFilters_data();
    void changeFilters();
    void rowRules_data();
    void rowRules();
    void topicAuthorisation_data();
    void topicAuthorisation();
    void objectFolders_data();
    void objectFolders();
    void jwtVerification_data();
    void jwtVerification();
    void timestamps_data();
    void timestamps();
    void multipartForms_data();
    void multipartForms();
    void phoenixTextFrames();
    void phoenixBinaryFrames();
    void requestHeads_data();
    void requestHeads();
    void chunkedBodies_data();
    void chunkedBodies();
};

// The lookup result is dereferenced at once, so the name has to be one that Tables::find knows.
// The query and change-filter tests take their columns and column types from this table.
static const Table& clipboard() { return *Tables::find(QStringLiteral("clipboard")); }

// This id holds letters, so its upper-case form differs and the case rows can use it. The other id
// is digits only, where toUpper() changes nothing and such a row would prove nothing.
static const QString alice = QStringLiteral("aaaaaaaa-2222-3333-4444-555555555555");
static const QString bob = QStringLiteral("99999999-8888-7777-6666-555555555555");

void TestServerParts::queryParsing_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QStringList>("select");
    QTest::addColumn<QString>("filters"); // column op value; ...
    QTest::addColumn<QString>("order");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("offset");

    // "*" expands to the table's ten columns in the order listed, so a column added to the table
    // changes this row. A descending term without a nulls word comes out as nulls first, as
    // PostgreSQL orders it.
    QTest::newRow("client read") << QByteArray(
        "select=*&user_id=eq.11111111-2222-3333-4444-555555555555&order=created_at.desc,id.desc&limit=50&offset=0")
                                 << QStringList{"id",       "user_id",   "content",   "content_type", "device_source",
                                                "file_url", "file_name", "file_size", "created_at",   "otp_sender"}
                                 << QString("user_id eq 11111111-2222-3333-4444-555555555555")
                                 << QString("created_at desc nf;id desc nf") << 50LL << 0LL;
    // %2C still separates two columns, so decoding comes before the list is split. The uuid is
    // lowered to one canonical form, and "a+b" turns into "a b" as in a form query.
    QTest::newRow("upper-case uuid, encoded comma, plus as space")
        << QByteArray("select=id%2Cuser_id&id=eq.AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE&content=eq.a+b")
        << QStringList{"id", "user_id"} << QString("id eq aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee;content eq a b")
        << QString() << -1LL << 0LL;
    // "not." is kept as a flag beside the operator, not as an operator of its own. A null value
    // prints as an empty string, which is why the expected text ends in "is " with a trailing
    // space.
    QTest::newRow("negation, in, is, nulls") << QByteArray(
        "select=id&content_type=not.eq.text/otp&file_size=in.(1,2)&file_url=is.null&order=file_size.asc.nullsfirst")
                                             << QStringList{"id"}
                                             << QString("content_type not.eq text/otp;file_size in 1,2;file_url is ")
                                             << QString("file_size asc nf") << -1LL << 0LL;
    // The plus of the offset is sent as %2B, because a bare one would decode to a space. Midnight
    // at +01:00 is 23:00 UTC the day before: 1735689600 - 3600 = 1735686000 seconds, held as
    // microseconds.
    QTest::newRow("timestamp filter") << QByteArray("select=id&created_at=gte.2025-01-01T00:00:00%2B01:00&offset=5")
                                      << QStringList{"id"} << QString("created_at gte 1735686000000000") << QString()
                                      << -1LL << 5LL;
}

// Flattens the filters into one string so that a table row can state them as text, for example
// "file_size in 1,2". Filters are joined by ';' and the values of one filter by ','.
static QString describeFilters(const QList<Filter>& filters)
{
    QStringList parts;
    for (const Filter& f : filters) {
        QStringList values;
        for (const QVariant& v : f.values) values.append(v.toString());
        // Indexed by the operator's numeric value, so the order has to follow the enum exactly. An
        // operator added to the enum needs its name at the same position here, or the lookup reads
        // a wrong entry or runs past the end.
        static const char* names[] = {"eq", "neq", "gt", "gte", "lt", "lte", "is", "in"};
        parts.append(QStringLiteral("%1 %2%3 %4")
                         .arg(f.column, f.negated ? "not." : "", names[int(f.op)], values.join(QLatin1Char(','))));
    }
    return parts.join(QLatin1Char(';'));
}

void TestServerParts::queryParsing()
{
    QFETCH(QByteArray, raw);
    auto parsed = RestQueryParser::parse(clipboard(), raw);
    // The parser returns either a query or an error. This check comes first because std::get on
    // the wrong alternative throws, which would hide which row failed.
    QVERIFY(std::holds_alternative<RestQuery>(parsed));
    const RestQuery& query = std::get<RestQuery>(parsed);
    QTEST(query.select, "select");
    QTEST(describeFilters(query.filters), "filters");
    QStringList order;
    for (const OrderTerm& term : query.order)
        order.append(term.column + (term.descending ? " desc" : " asc") + (term.nullsFirst ? " nf" : " nl"));
    QTEST(order.join(QLatin1Char(';')), "order");
    // An absent limit is told apart from limit=0 by the optional; -1 can mark it in the table
    // because the parser refuses negative limits, as the "bad limit" row in queryErrors_data
    // shows.
    QTEST(query.limit.value_or(-1), "limit");
    QTEST(query.offset, "offset");
}

// The codes separate three kinds of failure: SQLSTATE values for a column or value PostgreSQL
// itself would reject (42703, 22P02), PGRST100 for text that does not parse, and PGRST204 for an
// unknown name in the columns list.
void TestServerParts::queryErrors_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("code");
    QTest::newRow("unknown filter column") << QByteArray("nope=eq.1") << "42703";
    QTest::newRow("unknown select column") << QByteArray("select=id,secret") << "42703";
    QTest::newRow("unknown operator") << QByteArray("id=like.x") << "PGRST100";
    QTest::newRow("bad uuid") << QByteArray("id=eq.not-a-uuid") << "22P02";
    QTest::newRow("bad limit") << QByteArray("limit=-1") << "PGRST100";
    QTest::newRow("bad order direction") << QByteArray("order=id.sideways") << "PGRST100";
    // The names arrive in percent-encoded double quotes. "id" exists, so the error can come only
    // from "x", after the quotes are taken off.
    QTest::newRow("unknown columns entry") << QByteArray("columns=%22id%22,%22x%22") << "PGRST204";
}

void TestServerParts::queryErrors()
{
    QFETCH(QByteArray, raw);
    auto parsed = RestQueryParser::parse(clipboard(), raw);
    QVERIFY(std::holds_alternative<RestError>(parsed));
    QTEST(std::get<RestError>(parsed).code, "code");
}

void TestServerParts::changeFilters_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<int>("verdict"); // -1 rejected, 0 no match, 1 match
    QTest::newRow("own user") << "user_id=eq." + alice << alice << 1;
    QTest::newRow("other user") << "user_id=eq." + alice << bob << 0;
    QTest::newRow("upper case id") << "user_id=eq." + alice.toUpper() << alice << 1;
    // An empty filter has to parse to an empty list, which matches any row, and not to a failure:
    // the verdict is 1, while text that does not parse gives -1.
    QTest::newRow("no filter") << QString() << bob << 1;
    QTest::newRow("unknown column") << "owner=eq." + alice << alice << -1;
    QTest::newRow("garbage") << QString("user_id") << alice << -1;
}

void TestServerParts::changeFilters()
{
    QFETCH(QString, filter);
    QFETCH(QString, owner);
    const auto filters = RestQueryParser::parseChangeFilter(clipboard(), filter);
    // Three outcomes in one number. The parse result is tested first, since matches() needs a
    // parsed list; the row holds just user_id, the one column the accepted filters name.
    const int verdict = !filters ? -1 : RestQueryParser::matches(*filters, QVariantMap{{"user_id", owner}}) ? 1 : 0;
    QTEST(verdict, "verdict");
}

void TestServerParts::rowRules_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("role"); // 0 anon, 1 alice, 2 service
    QTest::addColumn<QString>("rowOwner");
    QTest::addColumn<bool>("canSee");
    QTest::addColumn<bool>("passesCheck");
    QTest::addColumn<bool>("mayDelete");
    QTest::newRow("own clipboard row") << "clipboard" << 1 << alice << true << true << true;
    // Delete is still true here because mayDelete asks for the privilege on the table, which takes
    // no row. Whether this particular row may be touched is what canSee answers.
    QTest::newRow("foreign clipboard row") << "clipboard" << 1 << bob << false << false << true;
    // The same user may delete from clipboard but not from devices, so the privilege depends on
    // the table even for a row the user owns.
    QTest::newRow("own device") << "devices" << 1 << alice << true << true << false;
    QTest::newRow("foreign device") << "devices" << 1 << bob << false << false << false;
    QTest::newRow("anonymous") << "clipboard" << 0 << alice << false << false << false;
    QTest::newRow("service bypasses") << "devices" << 2 << bob << true << true << true;
}

void TestServerParts::rowRules()
{
    QFETCH(QString, table);
    QFETCH(int, role);
    QFETCH(QString, rowOwner);
    const Table& t = *Tables::find(table);
    const Principal who = role == 0 ? Principal::anon() : role == 1 ? Principal::user(alice) : Principal::service();
    // The row's own id is set to bob in every case, so a rule that compared the wrong column would
    // show up in the rows where alice owns the data.
    const QVariantMap row{{"id", bob}, {"user_id", rowOwner}};
    QTEST(RowRules::canSee(t, who, row), "canSee");
    // An insert needs both the table privilege and a row that passes the check, so the two are
    // combined as one expected value. A false here does not tell which of them refused.
    QTEST(RowRules::hasPrivilege(t, who, TableAction::Insert) && RowRules::passesCheck(t, who, row), "passesCheck");
    QTEST(RowRules::hasPrivilege(t, who, TableAction::Delete), "mayDelete");
}

void TestServerParts::topicAuthorisation_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("isPrivate");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("own private topic") << "clipboard:" + alice << true << 1 << true;
    // Unlike the change filter, where an upper-case id still matches, a topic is compared as it
    // stands: the same user in upper case is refused.
    QTest::newRow("own topic upper case") << "clipboard:" + alice.toUpper() << true << 1 << false;
    QTest::newRow("another user's topic") << "clipboard:" + bob << true << 1 << false;
    QTest::newRow("other private topic") << QString("lobby") << true << 1 << false;
    QTest::newRow("anon private") << "clipboard:" + alice << true << 0 << false;
    // With isPrivate false the owner in the topic name does not count: even the anonymous role
    // joins a topic that carries bob's id.
    QTest::newRow("public topic") << "clipboard:" + bob << false << 0 << true;
    QTest::newRow("service") << "clipboard:" + bob << true << 2 << true;
}

void TestServerParts::topicAuthorisation()
{
    QFETCH(QString, topic);
    QFETCH(bool, isPrivate);
    QFETCH(int, role);
    const Principal who = role == 0 ? Principal::anon() : role == 1 ? Principal::user(alice) : Principal::service();
    QTEST(RowRules::canJoinTopic(topic, isPrivate, who), "allowed");
}

void TestServerParts::objectFolders_data()
{
    QTest::addColumn<QString>("bucket");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("own folder") << "clipboard-files" << alice + "/x.trov" << true;
    QTest::newRow("nested in own folder") << "clipboard-files" << alice + "/a/x.trov" << true;
    QTest::newRow("foreign folder") << "clipboard-files" << bob + "/x.trov" << false;
    QTest::newRow("no folder") << "clipboard-files" << QString("x.trov") << false;
    // The first path segment has to equal the user id as a whole. Here it is the id followed by an
    // extra "x", which a plain starts-with test would let through.
    QTest::newRow("prefix trick") << "clipboard-files" << alice + "x/y.trov" << false;
    QTest::newRow("other bucket") << "avatars" << alice + "/x.trov" << false;
}

void TestServerParts::objectFolders()
{
    QFETCH(QString, bucket);
    QFETCH(QString, name);
    QTEST(RowRules::canReachObject(bucket, name, Principal::user(alice)), "allowed");
}

// The slot verifies at time 1000, so exp 2000 is still valid and exp 999 has just passed. The
// tokens are signed here with the secret that the slot repeats as a literal; the two have to stay
// equal.
void TestServerParts::jwtVerification_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<int>("error");
    const QByteArray secret = "s3cret-s3cret-s3cret-s3cret-s3cret";
    const QJsonObject claims{{"sub", alice}, {"role", "authenticated"}, {"exp", 2000}};
    const QByteArray good = Jwt::sign(claims, secret);
    QByteArray tampered = good;
    // Picks the tenth character of the signature rather than the last one. The last base64url
    // character can carry unused bits, so a change there might decode to the same bytes and still
    // verify.
    const qsizetype middle = good.lastIndexOf('.') + 10;
    tampered[middle] = good[middle] == 'A' ? 'B' : 'A';
    QTest::newRow("valid") << good << int(Jwt::Error::None);
    QTest::newRow("other secret") << Jwt::sign(claims, "another-secret") << int(Jwt::Error::BadSignature);
    QTest::newRow("tampered signature") << tampered << int(Jwt::Error::BadSignature);
    QTest::newRow("expired") << Jwt::sign(QJsonObject{{"role", "anon"}, {"exp", 999}}, secret)
                             << int(Jwt::Error::Expired);
    QTest::newRow("no role") << Jwt::sign(QJsonObject{{"exp", 2000}}, secret) << int(Jwt::Error::MissingClaims);
    // A double this large does not fit a 64-bit integer, and converting it directly is undefined
    // in C++. The expected result is that it counts as far in the future; the next row expects its
    // negative to count as long past.
    QTest::newRow("exp beyond 64 bits") << Jwt::sign(QJsonObject{{"role", "anon"}, {"exp", 1e300}}, secret)
                                        << int(Jwt::Error::None);
    QTest::newRow("exp before 64 bits") << Jwt::sign(QJsonObject{{"role", "anon"}, {"exp", -1e300}}, secret)
                                        << int(Jwt::Error::Expired);
    QTest::newRow("one part") << QByteArray("sb_publishable_abc") << int(Jwt::Error::Malformed);
    QTest::newRow("not base64") << QByteArray("a.b$.c") << int(Jwt::Error::Malformed);
}

void TestServerParts::jwtVerification()
{
    QFETCH(QByteArray, token);
    const Jwt::Verified verified = Jwt::verify(token, "s3cret-s3cret-s3cret-s3cret-s3cret", 1000);
    QTEST(int(verified.error), "error");
    // Reached with a subject by the "valid" row alone; the other token that verifies has no "sub"
    // claim, so the comparison is left out there.
    if (verified.ok() && verified.claims.contains("sub")) QCOMPARE(verified.claims.value("sub").toString(), alice);
}

void TestServerParts::timestamps_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<qint64>("micros"); // -1: rejected
    QTest::addColumn<QString>("postgres");
    QTest::newRow("microseconds utc") << "2025-11-03T09:32:55.123456+00:00" << 1762162375123456LL
                                      << "2025-11-03T09:32:55.123456+00:00";
    QTest::newRow("whole seconds Z") << "2025-11-03T09:32:55Z" << 1762162375000000LL << "2025-11-03T09:32:55+00:00";
    // A fraction is read by its place value: ".1" is 100000 microseconds. Formatting drops the
    // trailing zeros again, and the instant is always written with the +00:00 offset.
    QTest::newRow("milliseconds, offset")
        << "2025-11-03 10:32:55.1+01" << 1762162375100000LL << "2025-11-03T09:32:55.1+00:00";
    // Digits past the sixth are cut, not rounded: .123456789 becomes .123456, where rounding would
    // give .123457. 04:32:55 at -0500 is 09:32:55 UTC.
    QTest::newRow("nine digits, compact offset")
        << "2025-11-03T04:32:55.123456789-0500" << 1762162375123456LL << "2025-11-03T09:32:55.123456+00:00";
    QTest::newRow("garbage") << "yesterday" << -1LL << QString();
    QTest::newRow("bad month") << "2025-13-03T09:32:55Z" << -1LL << QString();
}

void TestServerParts::timestamps()
{
    QFETCH(QString, input);
    QFETCH(qint64, micros);
    const auto parsed = Timestamps::parse(input);
    // -1 is also a real instant, one microsecond before 1970, so it can mark rejection only while
    // no row uses that time.
    QCOMPARE(parsed.value_or(-1), micros);
    if (parsed) QTEST(Timestamps::formatPostgres(*parsed), "postgres");
    // The commit format has milliseconds and a Z, so 123456 microseconds become ".123". It does
    // not depend on the row and is simply repeated.
    QCOMPARE(Timestamps::formatCommit(1762162375123456LL), QString("2025-11-03T09:32:55.123Z"));
}

void TestServerParts::multipartForms_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("parts"); // -1: rejected
    QTest::addColumn<QByteArray>("fileBody");
    // The file's content holds a line that begins with "--" but not with the boundary, so it has
    // to stay part of the body. The CRLF before a boundary line belongs to the delimiter, which is
    // why the expected body lacks it.
    const QByteArray form =
        "--XyZ\r\nContent-Disposition: form-data; name=\"cacheControl\"\r\n\r\n3600\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"\"; filename=\"blob\"\r\nContent-Type: image/png\r\n\r\n"
        "\x89PNG\r\n--not-the-end\r\n--XyZ--\r\n";
    QTest::newRow("field and file") << QByteArray("multipart/form-data; boundary=XyZ") << form << 2
                                    << QByteArray("\x89PNG\r\n--not-the-end");
    QTest::newRow("quoted boundary") << QByteArray("multipart/form-data; boundary=\"XyZ\"") << form << 2
                                     << QByteArray("\x89PNG\r\n--not-the-end");
    // 90 bytes end inside the second part's Content-Disposition line: the first part and the next
    // boundary line take 75. One part is complete by then, and still the whole form has to be
    // rejected, not returned as one part.
    QTest::newRow("unterminated") << QByteArray("multipart/form-data; boundary=XyZ") << form.left(90) << -1
                                  << QByteArray();
    QTest::newRow("not a form") << QByteArray("application/octet-stream") << form << -1 << QByteArray();
}

void TestServerParts::multipartForms()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, parts);
    const auto boundary = Multipart::boundary(contentType);
    const auto parsed = boundary ? Multipart::parse(body, *boundary) : std::nullopt;
    // This count guards the at(1) below: QCOMPARE returns from the slot on a mismatch, so a list
    // shorter than two is not indexed.
    QCOMPARE(parsed ? int(parsed->size()) : -1, parts);
    if (parsed) {
        QCOMPARE(parsed->at(0).name, QByteArray("cacheControl"));
        QVERIFY(parsed->at(1).isFile);
        QCOMPARE(parsed->at(1).contentType, QByteArray("image/png"));
        QTEST(parsed->at(1).body, "fileBody");
    }
}

// Version 2 frames are arrays of join_ref, ref, topic, event and payload; version 1 frames are
// objects with named members. The wrong container for a version, a missing ref or a missing
// element has to fail the decode.
void TestServerParts::phoenixTextFrames()
{
    using namespace PhoenixCodec;
    const auto v2 = decodeText(Version::V2, R"(["1","1","realtime:clipboard:x","phx_join",{"config":{}}])");
    QVERIFY(v2);
    QCOMPARE(v2->joinRef.toString(), QString("1"));
    QCOMPARE(v2->event, QString("phx_join"));
    const auto v1 = decodeText(Version::V1, R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"7"})");
    QVERIFY(v1);
    QVERIFY(v1->joinRef.isNull());
    QVERIFY(!decodeText(Version::V1, R"({"topic":"phoenix","event":"heartbeat","payload":{}})")); // ref is mandatory
    QVERIFY(!decodeText(Version::V2, R"(["1","1","t","e"])"));
    QVERIFY(!decodeText(Version::V1, R"(["1","1","t","e",{}])"));
    Message reply;
    reply.ref = "7";
    reply.topic = "phoenix";
    reply.event = "phx_reply";
    reply.payload = QJsonObject{{"status", "ok"}, {"response", QJsonObject{}}};
    // QJsonObject keeps its keys sorted, so the bytes can be compared directly although the
    // members were set in another order. The unset joinRef leaves no member here, while the array
    // form below has to hold its place with null.
    QCOMPARE(
        encodeText(Version::V1, reply),
        QByteArray(R"({"event":"phx_reply","payload":{"response":{},"status":"ok"},"ref":"7","topic":"phoenix"})"));
    QCOMPARE(encodeText(Version::V2, reply),
             QByteArray(R"([null,"7","phoenix","phx_reply",{"response":{},"status":"ok"}])"));
}

// Builds a push by hand, decodes it, then encodes the decoded message as a broadcast. The incoming
// frame starts with kind 3 and a seven-byte header, the outgoing one with kind 4 and five bytes,
// because the two refs are not passed on.
void TestServerParts::phoenixBinaryFrames()
{
    using namespace PhoenixCodec;
    const QByteArray topic = "realtime:clipboard:x";
    const QByteArray payload = R"({"id":"1"})";
    QByteArray push;
    // After the kind come the lengths of the join ref (1), the ref (2), the topic (20) and the
    // event (9), one byte each. The texts follow in that order without separators, so a wrong
    // length shifts everything behind it.
    push.append(char(3))
        .append(char(1))
        .append(char(2))
        .append(char(topic.size()))
        .append(char(9))
        .append(char(0))
        .append(char(1));
    push += "1";
    push += "12";
    push += topic;
    push += "clipboard";
    push += payload;
    const auto decoded = decodeUserBroadcastPush(push);
    QVERIFY(decoded);
    QCOMPARE(decoded->ref, QString("12"));
    QCOMPARE(decoded->topic, QString::fromUtf8(topic));
    QCOMPARE(decoded->event, QString("clipboard"));
    QCOMPARE(decoded->payload, payload);
    // Twelve bytes are the header, both refs and two bytes of the topic, so the decoder has to
    // check the lengths against what is really there.
    QVERIFY(!decodeUserBroadcastPush(push.left(12))); // truncated
    QByteArray wrongKind = push;
    wrongKind[0] = 4;
    QVERIFY(!decodeUserBroadcastPush(wrongKind));
    const QByteArray out = encodeUserBroadcast(*decoded);
    QCOMPARE(int(out[0]), 4);
    QCOMPARE(int(out[1]), topic.size());
    QCOMPARE(int(out[2]), 9);
    QCOMPARE(int(out[3]), 0);
    QCOMPARE(int(out[4]), 1);
    QCOMPARE(out.mid(5), topic + "clipboard" + payload);
}

void TestServerParts::requestHeads_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<int>("refused");     // status of the refusal of the head, 0 when read
    QTest::addColumn<QString>("framing"); // "chunked", the body length, or the status refusing it
    // The rows that are read successfully extend this head, which is why the slot can check
    // method, path and query against fixed values. The head carries its lines but not the blank
    // line that ends it on the wire.
    const QByteArray get = "GET /rest/v1/clipboard?select=*&a=%20b HTTP/1.1\r\nHost: h\r\n";
    QTest::newRow("get") << get << 0 << "0";
    QTest::newRow("empty") << QByteArray() << 400 << QString();
    QTest::newRow("request line without CR") << QByteArray("GET / HTTP/1.1\n") << 400 << QString();
    QTest::newRow("unknown version") << QByteArray("GET / HTTP/2\r\n") << 400 << QString();
    QTest::newRow("target without slash") << QByteArray("GET x HTTP/1.1\r\n") << 400 << QString();
    QTest::newRow("folded line") << get + " more\r\n" << 400 << QString();
    QTest::newRow("space in a name") << get + "A b: c\r\n" << 400 << QString();
    // The explicit size of 8 is needed: a byte array built from the literal alone would stop at
    // the NUL and drop the rest of the line.
    QTest::newRow("NUL in a value") << get + QByteArray("A: b\0c\r\n", 8) << 400 << QString();
    QTest::newRow("conflicting lengths") << get + "Content-Length: 1\r\nContent-Length: 2\r\n" << 400 << QString();
    // Repeating the same length is accepted, and the field name is matched without regard to case;
    // two different lengths, as in the row above, refuse the head.
    QTest::newRow("repeated length") << get + "Content-Length: 7\r\ncontent-length: 7\r\n" << 0 << "7";
    QTest::newRow("chunked") << get + "Transfer-Encoding: Chunked\r\n" << 0 << "chunked";
    // The head itself reads without error, so the first status is 0; the contradiction is found
    // when the framing is worked out. The same split holds for gzip and the signed length.
    QTest::newRow("chunked and a length") << get + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n" << 0 << "400";
    QTest::newRow("gzip") << get + "Transfer-Encoding: gzip, chunked\r\n" << 0 << "501";
    QTest::newRow("signed length") << get + "Content-Length: +5\r\n" << 0 << "400";
    // A number too large for qint64 is held at the largest value instead of failing or wrapping
    // round to a small or negative length, which a size limit would then let pass.
    QTest::newRow("length beyond 64 bits") << get + "Content-Length: 99999999999999999999\r\n"
                                           << 0 << QString::number(std::numeric_limits<qint64>::max());
    QByteArray many = get;
    // With the Host line this makes 101 fields, one more than the 100 that the slot passes to
    // parseHead.
    for (int i = 0; i < 100; ++i) many += "X: y\r\n";
    QTest::newRow("too many fields") << many << 431 << QString();
}

void TestServerParts::requestHeads()
{
    QFETCH(QByteArray, head);
    QFETCH(int, refused);
    HttpWire::Head parsed;
    const auto refusal = HttpWire::parseHead(head, 100, parsed);
    QCOMPARE(refusal ? refusal->status : 0, refused);
    // A refused head is not examined further; its rows leave the framing column empty.
    if (refusal) return;
    QCOMPARE(parsed.request.method, QByteArray("GET"));
    QCOMPARE(parsed.request.path, QString("/rest/v1/clipboard"));
    QCOMPARE(parsed.request.rawQuery, QByteArray("select=*&a=%20b"));
    QCOMPARE(parsed.request.header("host"), QByteArray("h"));
    const auto framing = HttpWire::framing(parsed);
    // Status and body length share one text column, so "400" in the table means a refusal. A row
    // with a body of exactly 400 bytes could not be told apart from one.
    if (const auto* refused = std::get_if<HttpWire::Refusal>(&framing))
        QTEST(QString::number(refused->status), "framing");
    else if (std::get<HttpWire::Framing>(framing).chunked)
        QTEST(QString("chunked"), "framing");
    else
        QTEST(QString::number(std::get<HttpWire::Framing>(framing).length), "framing");
}

void TestServerParts::chunkedBodies_data()
{
    using Status = HttpWire::ChunkedDecoder::Status;
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("rest");
    // Sizes are hexadecimal: E is 14, the length of " in\r\n\r\nchunks.", whose own CRLF pairs
    // must not end the chunk. "GET" behind the trailer belongs to the next request and has to be
    // left over.
    QTest::newRow("chunks, extension, trailer")
        << QByteArray("4;ext=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: 1\r\n\r\nGET")
        << int(Status::done) << QByteArray("Wikipedia in\r\n\r\nchunks.") << QByteArray("GET");
    // Data is handed on before its chunk is complete: two of four bytes have arrived, and the body
    // already holds them.
    QTest::newRow("unfinished") << QByteArray("4\r\nWi") << int(Status::needMore) << QByteArray("Wi") << QByteArray();
    QTest::newRow("no CRLF after the data")
        << QByteArray("4\r\nWikiX\r\n0\r\n\r\n") << int(Status::malformed) << QByteArray("Wiki") << QByteArray();
    QTest::newRow("negative size") << QByteArray("-4\r\nWiki\r\n") << int(Status::malformed) << QByteArray()
                                   << QByteArray();
    QTest::newRow("size line over 1024 bytes") << QByteArray("4" + QByteArray(1100, ' ') + "\r\nWiki\r\n0\r\n\r\n")
                                               << int(Status::malformed) << QByteArray() << QByteArray();
    // The 20000 bytes exceed the limit of 16 * 1024 = 16384 that the slot passes to feed(), and
    // this has a status of its own, apart from malformed input.
    QTest::newRow("trailer line over the limit") << QByteArray("0\r\nX: " + QByteArray(20000, 'y') + "\r\n\r\n")
                                                 << int(Status::trailerTooLarge) << QByteArray() << QByteArray();
}

// Fed whole, and a byte at a time as a slow client sends it: the same outcome.
void TestServerParts::chunkedBodies()
{
    QFETCH(QByteArray, bytes);
    for (const qsizetype piece : {bytes.size(), qsizetype(1)}) {
        HttpWire::ChunkedDecoder decoder;
        QByteArray body;
        QByteArray buffer;
        auto status = HttpWire::ChunkedDecoder::Status::needMore;
        qsizetype fed = 0;
        // The decoder takes what it has used off the buffer, so new bytes are appended to what is
        // left. The step to the next piece also runs after the final feed, so fed then counts the
        // bytes handed over.
        for (; fed < bytes.size() && status == HttpWire::ChunkedDecoder::Status::needMore; fed += piece) {
            buffer += bytes.mid(fed, piece);
            status = decoder.feed(
                buffer,
                [&body](const char* data, qint64 size) {
                    body.append(data, size);
                    return true;
                },
                16 * 1024);
        }
        QTEST(int(status), "status");
        QTEST(body, "body");
        // The leftover is what the decoder did not take plus what was not fed yet. Fed whole,
        // "GET" is in the buffer; fed by single bytes, the buffer is empty and "GET" is still in
        // the input.
        if (status == HttpWire::ChunkedDecoder::Status::done) QTEST(buffer + bytes.mid(fed), "rest");
    }
}

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServerParts)
#include "tst_serverparts.moc"
