#include "QuorrelCore/DiagCoalescer.h"
#include "QuorrelCore/DiagEvent.h"
#include "QuorrelCore/DiagFlushPolicy.h"
#include "QuorrelCore/DiagPayload.h"
#include "QuorrelCore/DiagSanitizer.h"
#include "QuorrelCore/DiagUploadDecision.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QJsonObject>
#include <QtTest>

#include <cmath>
#include <limits>

using Trigger = DiagFlushPolicy::Trigger;
using Verdict = DiagFlushPolicy::Verdict;
using OptionalText = std::optional<QString>;
using OptionalSeconds = std::optional<double>;
Q_DECLARE_METATYPE(OptionalText)
Q_DECLARE_METATYPE(OptionalSeconds)
Q_DECLARE_METATYPE(DiagUploadDecision)
Q_DECLARE_METATYPE(DiagLevel)
Q_DECLARE_METATYPE(DiagFields)

namespace {

DiagEvent makeEvent(qint64 t, const QString& name, DiagLevel level = DiagLevel::warning, DiagFields fields = {})
{
    DiagEvent e;
    e.t = t;
    e.e = name;
    e.l = level;
    if (!fields.empty()) e.f = fields;
    return e;
}

QString repeated(QChar c, int count) { return QString(count, c); }

} // namespace

class DiagCoreTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("one letter") << "a" << false;
        QTest::newRow("two letters") << "ab" << true;
        QTest::newRow("48 characters") << QString(u'a' + repeated(u'b', 47)) << true;
        QTest::newRow("49 characters") << QString(u'a' + repeated(u'b', 48)) << false;
        QTest::newRow("capital first") << "Item.send" << false;
        QTest::newRow("hyphen") << "item-send" << false;
        QTest::newRow("double dot") << "item..x" << true;
        QTest::newRow("digit first") << "1tem" << false;
        QTest::newRow("trailing newline") << "item.send\n" << false;
        QTest::newRow("documented") << "rt.recover.result" << true;
    }
    void names()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(DiagNames::isValidName(name), valid);
    }

    void keys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("valid");
        QTest::newRow("err_code") << "err_code" << true;
        QTest::newRow("ms") << "ms" << true;
        QTest::newRow("single letter") << "a" << true;
        QTest::newRow("camel case") << "errCode" << false;
        QTest::newRow("dot") << "a.b" << false;
        QTest::newRow("32 characters") << QString(u'a' + repeated(u'b', 31)) << true;
        QTest::newRow("33 characters") << QString(u'a' + repeated(u'b', 32)) << false;
    }
    void keys()
    {
        QFETCH(QString, key);
        QFETCH(bool, valid);
        QCOMPARE(DiagNames::isValidKey(key), valid);
    }

    void itemIDs()
    {
        QCOMPARE(DiagNames::normalizedItemID(QStringLiteral("3F2504E0-4F89-41D3-9A0C-0305E82C3301")),
                 std::optional<QString>(QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301")));
        QCOMPARE(DiagNames::normalizedItemID(QStringLiteral("not-a-uuid")), std::nullopt);
        QCOMPARE(DiagNames::normalizedItemID(std::nullopt), std::nullopt);
    }

    void jsonLine()
    {
        QCOMPARE(*makeEvent(1700000000123, QStringLiteral("sys.sleep"), DiagLevel::info).jsonLine(),
                 QByteArray("{\"e\":\"sys.sleep\",\"l\":\"i\",\"t\":1700000000123}"));

        DiagEvent full = makeEvent(5, QStringLiteral("item.send.failed"), DiagLevel::warning,
                                   {{QStringLiteral("z"), true},
                                    {QStringLiteral("a"), QStringLiteral("x/y \"q\"")},
                                    {QStringLiteral("ms"), 12},
                                    {QStringLiteral("ratio"), 0.5},
                                    {QStringLiteral("bad"), std::numeric_limits<double>::quiet_NaN()}});
        full.i = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        full.n = 3;
        const QByteArray line = *full.jsonLine();
        const QByteArray expectedLine =
            "{\"e\":\"item.send.failed\",\"f\":{\"a\":\"x/y \\\"q\\\"\",\"bad\":0,\"ms\":12,\"ratio\":0.5,\"z\":true},"
            "\"i\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\"l\":\"w\",\"n\":3,\"t\":5}";
        QCOMPARE(line, expectedLine);

        // Reading back gives the same event (the NaN came back as the integer 0 it was written as).
        DiagEvent expected = full;
        expected.f->insert_or_assign(QStringLiteral("bad"), 0);
        QCOMPARE(DiagEvent::fromJson(line), std::optional(expected));

        DiagEvent emptyFields = makeEvent(1, QStringLiteral("ab"), DiagLevel::error);
        emptyFields.f = DiagFields{};
        QCOMPARE(*emptyFields.jsonLine(), QByteArray("{\"e\":\"ab\",\"f\":{},\"l\":\"e\",\"t\":1}"));
        QCOMPARE(DiagEvent::fromJson("{\"e\":\"ab\",\"l\":\"x\",\"t\":1}"), std::nullopt);
    }

    void humanForm()
    {
        DiagEvent e = makeEvent(0, QStringLiteral("item.send.failed"), DiagLevel::warning,
                                {{QStringLiteral("ms"), 1234.5},
                                 {QStringLiteral("code"), QStringLiteral("x")},
                                 {QStringLiteral("nan"), std::numeric_limits<double>::quiet_NaN()},
                                 {QStringLiteral("ok"), false}});
        e.i = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        e.n = 1;
        QCOMPARE(
            e.localDescription(),
            QStringLiteral(
                "[w] item.send.failed item=3f2504e0-4f89-41d3-9a0c-0305e82c3301 code=x ms=1.23e+03 nan=nan ok=false"));
        e.n = 3;
        e.f.reset();
        QCOMPARE(e.localDescription(),
                 QStringLiteral("[w] item.send.failed item=3f2504e0-4f89-41d3-9a0c-0305e82c3301 x3"));
    }

    void scrub_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("scrubbed");
        QTest::addColumn<QString>("scrubbedLocal");
        const QString jwt = QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl");
        QTest::newRow("bearer") << "Authorization: Bearer abc.def"
                                << "Authorization: [redacted]"
                                << "Authorization: [redacted]";
        QTest::newRow("bearer any case") << "BEARER    token123"
                                         << "[redacted]"
                                         << "[redacted]";
        QTest::newRow("jwt in sentence") << QStringLiteral("token ") + jwt + QStringLiteral(" expired")
                                         << "token [redacted] expired"
                                         << "token [redacted] expired";
        QTest::newRow("path") << "open /Users/me/Documents/notes.txt"
                              << "open [path]"
                              << "open [path]";
        QTest::newRow("home path") << "saved ~/Downloads/a.png"
                                   << "saved [path]"
                                   << "saved [path]";
        QTest::newRow("url before path") << "see https://example.com/a/b"
                                         << "see [redacted]"
                                         << "see [redacted]";
        QTest::newRow("pairing link") << "link quorrel://pair?v=2&k=abc"
                                      << "link [redacted]"
                                      << "link [redacted]";
        QTest::newRow("e-mail") << "user jane.doe@example.org failed"
                                << "user [redacted] failed"
                                << "user [redacted] failed";
        QTest::newRow("uuid and digits") << "item 3f2504e0-4f89-41d3-9a0c-0305e82c3301 retry 12345"
                                         << "item [id] retry #"
                                         << "item [id] retry 12345";
        QTest::newRow("upper-case uuid") << "row 3F2504E0-4F89-41D3-9A0C-0305E82C3301"
                                         << "row [id]"
                                         << "row [id]";
        QTest::newRow("tab and newline") << "a\tb\nc"
                                         << "a b c"
                                         << "a\tb\nc";
        QTest::newRow("format character") << QStringLiteral("x\u202Ey") << "x y" << QStringLiteral("x\u202Ey");
        QTest::newRow("sealed text") << "got ENC2:QUJDREVG== end"
                                     << "got [redacted] end"
                                     << "got [redacted] end";
        QTest::newRow("legacy sealed text") << "got ENC:abc"
                                            << "got [redacted]"
                                            << "got [redacted]";
        QTest::newRow("sealed file") << "TROVENC2AAECAw here"
                                     << "[redacted] here"
                                     << "[redacted] here";
        QTest::newRow("publishable key") << "key sb_publishable_AbC123xyz ok"
                                         << "key [redacted] ok"
                                         << "key [redacted] ok";
        QTest::newRow("secret key") << "sb_secret_q1w2e3"
                                    << "[redacted]"
                                    << "[redacted]";
        QTest::newRow("opaque run") << QStringLiteral("blob ") + repeated(u'A', 40) << "blob [redacted]"
                                    << "blob [redacted]";
        QTest::newRow("short digits stay") << "status 503"
                                           << "status 503"
                                           << "status 503";
        QTest::newRow("plain") << "nothing to hide"
                               << "nothing to hide"
                               << "nothing to hide";
        QTest::newRow("lone surrogate") << QString(u'a' + QString(QChar(0xD800)) + QStringLiteral(" jane@example.org"))
                                        << QStringLiteral("a\uFFFD [redacted]") << QStringLiteral("a\uFFFD [redacted]");
    }
    void scrub()
    {
        QFETCH(QString, input);
        QFETCH(QString, scrubbed);
        QFETCH(QString, scrubbedLocal);
        QCOMPARE(DiagSanitizer::scrub(input, DiagSanitizer::maxStringLength), scrubbed);
        QCOMPARE(DiagSanitizer::scrubLocal(input), scrubbedLocal);
    }

    void lengthsInCharacters()
    {
        const QString plain = QStringLiteral("word ").repeated(60);
        QCOMPARE(DiagSanitizer::scrub(plain, DiagSanitizer::maxStringLength), plain.left(256));
        // A family emoji is one character of several code points; it is never split.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        QString text;
        for (int i = 0; i < 5; ++i) text += family + u' ';
        QCOMPARE(DiagSanitizer::firstCharacters(text, 3), QString(family + u' ' + family));
        // A character longer than any short look-ahead: one letter with 600 combining accents.
        const QString accented = u'a' + QString(600, QChar(0x0301));
        QCOMPARE(DiagSanitizer::firstCharacters(accented + QStringLiteral("bcd"), 2), accented + u'b');
        QCOMPARE(DiagSanitizer::firstCharacters(QStringLiteral("abcdef").repeated(100), 5), QStringLiteral("abcde"));
        QCOMPARE(DiagSanitizer::scrubLocal(QStringLiteral("word ").repeated(1000)).size(), 4096);
    }

    void errorCode_data()
    {
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("trimmed") << std::optional<QString>(" 23505 \n") << std::optional<QString>("23505");
        QTest::newRow("space and bang") << std::optional<QString>("bad code!") << std::optional<QString>();
        QTest::newRow("49 characters") << std::optional(repeated(u'a', 49)) << std::optional<QString>();
        QTest::newRow("48 characters") << std::optional(QStringLiteral("abcdefg.").repeated(6))
                                       << std::optional(QStringLiteral("abcdefg.").repeated(6));
        QTest::newRow("opaque run") << std::optional(repeated(u'a', 40)) << std::optional<QString>();
        QTest::newRow("uuid shaped") << std::optional<QString>("3f2504e0-4f89-41d3-9a0c-0305e82c3301")
                                     << std::optional<QString>();
        QTest::newRow("colon") << std::optional<QString>("E:42") << std::optional<QString>("E:42");
        QTest::newRow("absent") << std::optional<QString>() << std::optional<QString>();
    }
    void errorCode()
    {
        QFETCH(OptionalText, code);
        QFETCH(OptionalText, expected);
        QCOMPARE(DiagSanitizer::errorCode(code), expected);
    }

    void sanitize()
    {
        DiagFields many;
        for (int i = 0; i < 30; ++i) many.emplace(QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), i);
        many.emplace(QStringLiteral("Bad"), 1);
        const DiagFields kept = DiagSanitizer::sanitize(many);
        QCOMPARE(int(kept.size()), 24);
        QCOMPARE(kept.begin()->first, QStringLiteral("k00"));
        QCOMPARE(kept.rbegin()->first, QStringLiteral("k23"));

        const DiagFields fields =
            DiagSanitizer::sanitize({{QStringLiteral("err_code"), QStringLiteral("E:42")},
                                     {QStringLiteral("text"), QStringLiteral("word ").repeated(60)},
                                     {QStringLiteral("nan"), std::nan("")},
                                     {QStringLiteral("inf"), std::numeric_limits<double>::infinity()},
                                     {QStringLiteral("n"), 404},
                                     {QStringLiteral("ok"), true}});
        QCOMPARE(fields.at(QStringLiteral("err_code")), DiagValue(QStringLiteral("E:42")));
        QCOMPARE(fields.at(QStringLiteral("text")).toString().size(), 256);
        QCOMPARE(fields.at(QStringLiteral("nan")), DiagValue(0.0));
        QCOMPARE(fields.at(QStringLiteral("inf")), DiagValue(0.0));
        QCOMPARE(fields.at(QStringLiteral("n")), DiagValue(404));
        QCOMPARE(fields.at(QStringLiteral("ok")), DiagValue(true));

        QVERIFY(!DiagSanitizer::sanitize({{QStringLiteral("err_code"), QStringLiteral("x y")}})
                     .count(QStringLiteral("err_code")));
        QCOMPARE(DiagSanitizer::sanitize({{QStringLiteral("err_code"), 404}}).at(QStringLiteral("err_code")),
                 DiagValue(404));
    }

    void errorFields()
    {
        const DiagError error{QStringLiteral("URLError"), QStringLiteral("NSURLErrorDomain"), -1009};
        const DiagFields fields = DiagErrorFields::fields(error);
        QCOMPARE(fields.at(QStringLiteral("err_type")), DiagValue(QStringLiteral("URLError")));
        QCOMPARE(fields.at(QStringLiteral("err_domain")), DiagValue(QStringLiteral("NSURLErrorDomain")));
        QCOMPARE(fields.at(QStringLiteral("err_code")), DiagValue(QStringLiteral("-1009")));
        QCOMPARE(DiagErrorFields::shortDescription(error), QStringLiteral("URLError NSURLErrorDomain -1009"));
    }

    void enumErrors()
    {
        const DiagError error = DiagError::fromEnum(QNetworkReply::ConnectionRefusedError);
        QCOMPARE(error.type, QStringLiteral("NetworkError"));
        QCOMPARE(error.domain, QStringLiteral("QNetworkReply::NetworkError"));
        QCOMPARE(error.code, 1); // position of the case, not its value
        QCOMPARE(DiagError::fromEnum(QNetworkReply::ProxyConnectionRefusedError).code, 13); // value 101
    }

    void httpBodyFields_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("code and message")
            << QByteArray("{\"error\":\"too_large\",\"message\":\"Batch too large\"}") << "too_large"
            << "Batch too large";
        QTest::newRow("error as message")
            << QByteArray("{\"error\":\"Something bad happened\"}") << QString() << "Something bad happened";
        QTest::newRow("numeric code") << QByteArray("{\"code\":401}") << "401" << QString();
        QTest::newRow("msg") << QByteArray("{\"error_code\":\"PGRST116\",\"msg\":\"see user@example.com\"}")
                             << "PGRST116"
                             << "see [redacted]";
        QTest::newRow("array") << QByteArray("[1,2]") << QString() << QString();
        QTest::newRow("not json") << QByteArray("<html>") << QString() << QString();
        QTest::newRow("empty") << QByteArray() << QString() << QString();
    }
    void httpBodyFields()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, code);
        QFETCH(QString, message);
        const DiagFields fields = DiagErrorFields::httpBodyFields(body);
        QCOMPARE(fields.count(QStringLiteral("err_code")) ? fields.at(QStringLiteral("err_code")).toString()
                                                          : QString(),
                 code);
        QCOMPARE(fields.count(QStringLiteral("err_msg")) ? fields.at(QStringLiteral("err_msg")).toString() : QString(),
                 message);
        QCOMPARE(int(fields.size()), int(!code.isEmpty()) + int(!message.isEmpty()));
        const QByteArray longMessage = "{\"message\":\"" + QByteArray("word ").repeated(60) + "\"}";
        QCOMPARE(DiagErrorFields::httpBodyFields(longMessage).at(QStringLiteral("err_msg")).toString().size(), 160);
    }

    void coalescerFolds()
    {
        DiagCoalescer c(60000, 60, 600000);
        const DiagEvent a = makeEvent(0, QStringLiteral("rt.socket"));
        QVERIFY(c.add(a).isNewRecord);
        auto second = c.add(makeEvent(10000, QStringLiteral("rt.socket")));
        QVERIFY(!second.isNewRecord);
        QVERIFY(second.ready.isEmpty());
        QVERIFY(!c.add(makeEvent(20000, QStringLiteral("rt.socket"))).isNewRecord);
        QVERIFY(c.expire(60000).isEmpty());
        const QList<DiagEvent> released = c.expire(60001);
        QCOMPARE(released.size(), 1);
        QCOMPARE(released[0].t, 0);
        QCOMPARE(released[0].n, std::optional<qint64>(3));
        QVERIFY(!c.hasHeld());
    }

    void coalescerShapes_data()
    {
        QTest::addColumn<DiagFields>("first");
        QTest::addColumn<DiagFields>("second");
        QTest::addColumn<qint64>("gap");
        QTest::addColumn<bool>("folds");
        const QString code = QStringLiteral("err_code");
        QTest::newRow("different err_code") << DiagFields{{code, QStringLiteral("a")}}
                                            << DiagFields{{code, QStringLiteral("b")}} << qint64(1000) << false;
        QTest::newRow("differ in ms") << DiagFields{{QStringLiteral("ms"), 1}}
                                      << DiagFields{{QStringLiteral("ms"), 900}} << qint64(1000) << true;
        QTest::newRow("differ in _ms") << DiagFields{{QStringLiteral("wait_ms"), 1}, {code, QStringLiteral("a")}}
                                       << DiagFields{{code, QStringLiteral("a")}} << qint64(1000) << true;
        QTest::newRow("61 s later") << DiagFields{} << DiagFields{} << qint64(61000) << false;
    }
    void coalescerShapes()
    {
        QFETCH(DiagFields, first);
        QFETCH(DiagFields, second);
        QFETCH(qint64, gap);
        QFETCH(bool, folds);
        DiagCoalescer c(60000, 60, 600000);
        QVERIFY(c.add(makeEvent(0, QStringLiteral("rt.recover"), DiagLevel::warning, first)).isNewRecord);
        const auto added = c.add(makeEvent(gap, QStringLiteral("rt.recover"), DiagLevel::warning, second));
        QCOMPARE(added.isNewRecord, !folds);
        QCOMPARE(added.ready.size(), folds ? 0 : 1);
    }

    void coalescerRateLimit()
    {
        DiagCoalescer c(60000, 60, 600000);
        // Distinct fields so that nothing folds.
        const auto numbered = [](qint64 t, int i) {
            return makeEvent(t, QStringLiteral("poll.failed"), DiagLevel::warning, {{QStringLiteral("i"), i}});
        };
        for (int i = 0; i < 60; ++i) QVERIFY(c.add(numbered(i, i)).isNewRecord);
        // A folded repeat does not count against the limit.
        QVERIFY(!c.add(numbered(60, 59)).isNewRecord);
        const auto refused = c.add(numbered(61, 1000));
        QVERIFY(!refused.isNewRecord);
        QCOMPARE(refused.ready.size(), 1); // the held event is still released
        QVERIFY(!c.add(numbered(62, 1001)).isNewRecord);
        QVERIFY(!c.hasHeld());

        const auto later = c.add(numbered(600000, 2000));
        QVERIFY(later.isNewRecord);
        QCOMPARE(later.ready.size(), 1);
        const DiagEvent& report = later.ready[0];
        QCOMPARE(report.e, QStringLiteral("diag.dropped"));
        QCOMPARE(report.l, DiagLevel::warning);
        QCOMPARE(report.t, 600000);
        QCOMPARE(report.f->at(QStringLiteral("name")), DiagValue(QStringLiteral("poll.failed")));
        QCOMPARE(report.f->at(QStringLiteral("count")), DiagValue(2));
    }

    void coalescerDrainAndReset()
    {
        DiagCoalescer c(60000, 1, 600000);
        c.add(makeEvent(0, QStringLiteral("b.x")));
        c.add(makeEvent(1, QStringLiteral("b.x"), DiagLevel::error));
        c.add(makeEvent(2, QStringLiteral("a.x")));
        c.add(makeEvent(3, QStringLiteral("a.x"), DiagLevel::error));
        c.add(makeEvent(4, QStringLiteral("c.x")));
        const QList<DiagEvent> drained = c.drain(99);
        QCOMPARE(drained.size(), 3);
        QCOMPARE(drained[0].e, QStringLiteral("c.x"));
        QCOMPARE(drained[1].f->at(QStringLiteral("name")), DiagValue(QStringLiteral("a.x")));
        QCOMPARE(drained[2].f->at(QStringLiteral("name")), DiagValue(QStringLiteral("b.x")));
        QCOMPARE(drained[2].t, 99);
        QVERIFY(c.drain(100).isEmpty());
        // Windows keep running after a drain: a.x is still over its limit.
        QVERIFY(!c.add(makeEvent(200, QStringLiteral("a.x"), DiagLevel::info)).isNewRecord);
        c.reset();
        QVERIFY(c.drain(300).isEmpty());
        QVERIFY(c.add(makeEvent(301, QStringLiteral("a.x"))).isNewRecord);
    }

    void soonCandidates_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<DiagLevel>("level");
        QTest::addColumn<bool>("candidate");
        QTest::newRow("warning") << "rt.socket" << DiagLevel::warning << true;
        QTest::newRow("terminal") << "item.send.done" << DiagLevel::info << true;
        QTest::newRow("plain info") << "item.send.persist" << DiagLevel::info << false;
        QTest::newRow("failed suffix") << "poll.failed" << DiagLevel::info << true;
    }
    void soonCandidates()
    {
        QFETCH(QString, name);
        QFETCH(DiagLevel, level);
        QFETCH(bool, candidate);
        QCOMPARE(DiagFlushPolicy::isSoonCandidate(makeEvent(0, name, level)), candidate);
    }

    void soonWindow()
    {
        DiagFlushPolicy policy(600000, 180000);
        QVERIFY(policy.shouldScheduleSoonFlush(makeEvent(0, QStringLiteral("rt.socket"))));
        QVERIFY(policy.shouldScheduleSoonFlush(makeEvent(5, QStringLiteral("poll.failed"))));
        QVERIFY(!policy.shouldScheduleSoonFlush(makeEvent(599999, QStringLiteral("rt.socket"))));
        QVERIFY(policy.shouldScheduleSoonFlush(makeEvent(600000, QStringLiteral("rt.socket"))));
        QVERIFY(
            !policy.shouldScheduleSoonFlush(makeEvent(700000, QStringLiteral("item.send.persist"), DiagLevel::info)));
    }

    void verdicts()
    {
        DiagFlushPolicy policy(600000, 180000);
        const qint64 now = 10'000'000;
        QCOMPARE(policy.verdict(Trigger::timer, now), Verdict::upload);
        policy.noteUploadStarted(Trigger::timer, now - 179999);
        QCOMPARE(policy.verdict(Trigger::timer, now), Verdict::wait);
        QCOMPARE(policy.verdict(Trigger::manual, now), Verdict::upload);
        policy.noteUploadStarted(Trigger::timer, now - 180000);
        QCOMPARE(policy.verdict(Trigger::timer, now), Verdict::upload);
        policy.noteUploadStarted(Trigger::manual, now);
        QCOMPARE(policy.lastAutoUploadMs, std::optional<qint64>(now - 180000));
        policy.backoffUntilMs = now + 1;
        QCOMPARE(policy.verdict(Trigger::network, now), Verdict::wait);
        QCOMPARE(policy.verdict(Trigger::manual, now), Verdict::upload);
        policy.serverUntilMs = now + 1;
        QCOMPARE(policy.verdict(Trigger::manual, now), Verdict::serverBusy);
        QCOMPARE(policy.verdict(Trigger::manual, now + 1), Verdict::upload);
        policy.reset();
        QCOMPARE(policy.verdict(Trigger::timer, now), Verdict::upload);
        QVERIFY(DiagFlushPolicy::drainsCoalescer(Trigger::sleep) && !DiagFlushPolicy::drainsCoalescer(Trigger::soon));
        QVERIFY(!DiagFlushPolicy::isAutomatic(Trigger::manual) && DiagFlushPolicy::isAutomatic(Trigger::terminate));
    }

    void pauseEnds_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<qint64>("milliseconds");
        QTest::newRow("stored pause") << 1762162375.25 << qint64(1762162375250);
        QTest::newRow("huge retry_after_s") << 1e308 << qint64(9'000'000'000'000'000'000);
        QTest::newRow("far past") << -1e308 << qint64(-9'000'000'000'000'000'000);
    }

    void pauseEnds()
    {
        QFETCH(double, seconds);
        QTEST(DiagFlushPolicy::pauseEndMs(seconds), "milliseconds");
    }

    void decide_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<QString>>("retryAfter");
        QTest::addColumn<DiagUploadDecision>("expected");
        using D = DiagUploadDecision;
        const std::optional<QString> none;
        QTest::newRow("ok") << 200 << QByteArray("{\"ok\":true}") << none << D::remove(std::nullopt);
        QTest::newRow("pause default") << 200 << QByteArray("{\"ok\":true,\"next\":{\"upload\":false}}") << none
                                       << D::remove(86400.0);
        QTest::newRow("pause at least 60")
            << 200 << QByteArray("{\"ok\":true,\"next\":{\"upload\":false,\"retry_after_s\":5}}") << none
            << D::remove(60.0);
        QTest::newRow("pause 7200") << 200
                                    << QByteArray("{\"ok\":true,\"next\":{\"upload\":false,\"retry_after_s\":7200}}")
                                    << none << D::remove(7200.0);
        QTest::newRow("upload true") << 200 << QByteArray("{\"ok\":true,\"next\":{\"upload\":true}}") << none
                                     << D::remove(std::nullopt);
        QTest::newRow("not ok") << 200 << QByteArray("{\"ok\":false}") << none << D::keep(std::nullopt, false);
        QTest::newRow("no body") << 200 << QByteArray() << none << D::keep(std::nullopt, false);
        QTest::newRow("too large") << 413 << QByteArray("{\"error\":\"too_large\"}") << none << D::discard();
        QTest::newRow("invalid batch") << 400 << QByteArray("{\"error\":\"invalid_batch\"}") << none << D::discard();
        QTest::newRow("other 413") << 413 << QByteArray("{\"error\":\"other\"}") << none
                                   << D::keep(std::nullopt, false);
        QTest::newRow("401") << 401 << QByteArray("whatever") << none << D::keep(std::nullopt, true);
        QTest::newRow("429 seconds") << 429 << QByteArray() << std::optional<QString>("120") << D::keep(120.0, false);
        QTest::newRow("429 date") << 429 << QByteArray() << std::optional<QString>("Wed, 21 Oct 2015 07:28:00 GMT")
                                  << D::keep(std::nullopt, false);
        QTest::newRow("503") << 503 << QByteArray() << none << D::keep(std::nullopt, false);
        QTest::newRow("no answer") << -1 << QByteArray() << none << D::keep(std::nullopt, false);
    }
    void decide()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(OptionalText, retryAfter);
        QFETCH(DiagUploadDecision, expected);
        const auto decision =
            DiagUploadDecision::decide(status < 0 ? std::nullopt : std::optional(status),
                                       body.isEmpty() ? std::nullopt : std::optional(body), retryAfter);
        QCOMPARE(decision, expected);
    }

    void retryAfter_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<std::optional<double>>("seconds");
        QTest::newRow("spaces") << std::optional<QString>(" 30 ") << std::optional<double>(30);
        QTest::newRow("fraction") << std::optional<QString>("1.5") << std::optional<double>(1.5);
        QTest::newRow("negative") << std::optional<QString>("-5") << std::optional<double>();
        QTest::newRow("capped") << std::optional<QString>("100000") << std::optional<double>(86400);
        QTest::newRow("exponent") << std::optional<QString>("1e3") << std::optional<double>();
        QTest::newRow("hex") << std::optional<QString>("0x10") << std::optional<double>();
        QTest::newRow("infinity") << std::optional<QString>("inf") << std::optional<double>();
        QTest::newRow("absent") << std::optional<QString>() << std::optional<double>();
    }
    void retryAfter()
    {
        QFETCH(OptionalText, text);
        QFETCH(OptionalSeconds, seconds);
        QCOMPARE(DiagUploadDecision::parseRetryAfter(text), seconds);
    }

    void backoff()
    {
        QCOMPARE(DiagBackoff::delay(0), 0);
        QCOMPARE(DiagBackoff::delay(1), 60);
        QCOMPARE(DiagBackoff::delay(5), 960);
        QCOMPARE(DiagBackoff::delay(6), 1800);
        QCOMPARE(DiagBackoff::delay(100), 1800);
        QCOMPARE(DiagBackoff::delay(std::numeric_limits<int>::max()), 1800);
    }

    void payload()
    {
        const DiagDevice device = DiagDevice::make(
            QStringLiteral("3F2504E0-4F89-41D3-9A0C-0305E82C3301"), QStringLiteral("linux"), QStringLiteral("1.0"),
            QStringLiteral("7"), QStringLiteral("Linux 6.1.0"), repeated(u'M', 100), QStringLiteral("my\tdesk\ntop"));
        QCOMPARE(device.name, QStringLiteral("mydesktop"));
        QCOMPARE(device.model.size(), 64);
        QCOMPARE(device.install_id, QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301"));

        const QByteArray a = "{\"e\":\"a.b\",\"l\":\"i\",\"t\":1}";
        const QByteArray b = "{\"e\":\"c.d\",\"l\":\"w\",\"t\":2}";
        const QByteArray torn = "{\"e\":\"a.b\",\"l\":\"i\",\"t{\"e\":\"c.d\",\"l\":\"w\",\"t\":2}";
        const auto body = DiagPayload::body(QStringLiteral("ABC"), 42, device, {a, QByteArray(), "not json", torn, b});
        QVERIFY(body);
        const QByteArray expectedStart =
            "{\"v\":1,\"batch_id\":\"abc\",\"sent_at\":42,\"device\":{\"app_build\":\"7\",\"app_version\":\"1.0\","
            "\"install_id\":\"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\"model\":\"";
        const QByteArray expectedEnd =
            "\",\"name\":\"mydesktop\",\"os_version\":\"Linux 6.1.0\",\"platform\":\"linux\"},\"events\":[";
        QCOMPARE(*body, expectedStart + QByteArray(64, 'M') + expectedEnd + a + ',' + b + "]}");
        QVERIFY(QJsonDocument::fromJson(*body).isObject());
        QCOMPARE(DiagPayload::body(QStringLiteral("x"), 1, device, {"", "nope"}), std::nullopt);
        QList<QByteArray> many(350, a);
        const auto capped = DiagPayload::body(QStringLiteral("x"), 1, device, many);
        QCOMPARE(QJsonDocument::fromJson(*capped).object().value(u"events").toArray().size(), 300);
    }
};

QTEST_APPLESS_MAIN(DiagCoreTest)
#include "tst_diagcore.moc"
