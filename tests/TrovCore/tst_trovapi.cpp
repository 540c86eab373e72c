/*
 * Drives TrovAPI against a server fixture that initTestCase starts once, covering sign-in, token
 * refresh, clipboard rows, devices, attachments and account deletion. The tests build their own
 * clients, many of them from the one stored session, and block on asynchronous calls with wait().
 * Server failures and delays are staged by arming a fault on a path, which a later request to that
 * path uses up. That state sits in the shared server, so a test has to consume the faults it arms,
 * or they would hit the next test. A fault found still armed is also used as proof that no request
 * was made.
 */
#include "BackendTestSupport.h"

#include "TrovCore/AttachmentCrypto.h"
#include "TrovCore/CanonicalUuid.h"
#include "TrovCore/E2ECrypto.h"

#include <QDateTime>
#include <QtTest>

using namespace BackendTestSupport;

namespace {

// Gives fractional seconds since the epoch, the unit of expires_at: 1500 ms becomes 1.5.
double now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Builds a row that send() accepts: it belongs to the session's user and its content is encrypted
// with the key. Each call draws a new id, so a test that wants a conflict has to send the same
// returned entry twice.
ClipboardEntry sealedEntry(const TrovSession& session, const QString& text, QByteArrayView key)
{
    ClipboardEntry entry;
    entry.id = QUuid::createUuid();
    entry.user_id = session.userId();
    entry.content = *E2ECrypto::encrypt(text, key);
    entry.content_type = QStringLiteral("text/plain");
    entry.device_source = QStringLiteral("test device");
    return entry;
}

} // namespace

class TrovAPITest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before the other slots and skips them if it fails, so they can rely on a
    // running server and a filled m_session.
    void initTestCase()
    {
        QVERIFY(m_server.start({QStringLiteral("--test-hooks")}));
        auto client = api(m_server);
        auto session = signIn(*client, m_server, QStringLiteral("alice@example.test"));
        QVERIFY(session);
        m_session = *session;
    }

    void signInByCodeGivesTheUser()
    {
        QCOMPARE(m_session.user.email.value_or(QString()), QStringLiteral("alice@example.test"));
        // The ten-minute margin is far above the few seconds the refresh tests leave on a session,
        // so the same comparison can later tell a new expiry from an old one.
        QVERIFY(m_session.expires_at > now() + 600);
        QVERIFY(!m_session.access_token.isEmpty());
    }

    void wrongCodeIsAServerError()
    {
        auto client = api(m_server);
        // The blanks and the newline around the address must not make the request fail; the code
        // is then checked against the bare address.
        QVERIFY(wait(client->sendSignInLink(QStringLiteral("  bob@example.test\n"))));
        const auto result = wait(client->verifyCode(QStringLiteral("bob@example.test"), QStringLiteral("000000x")));
        QVERIFY(!result);
        QCOMPARE(result.error().kind(), TrovError::Kind::server);
        QCOMPARE(result.error().code(), 403);
        // A refused code must not leave a half-made session behind.
        QVERIFY(!client->session());
    }

    // The two rows sit one second on either side of a 60 s limit: 59 s must refresh, 61 s must
    // not. The clock keeps running until validSession() looks at it, so the second row has about a
    // second to spare.
    void validSessionRefreshesOnlyWhenLittleTimeIsLeft_data()
    {
        QTest::addColumn<double>("secondsLeft");
        QTest::addColumn<bool>("refreshes");
        QTest::newRow("59 s left") << 59.0 << true;
        QTest::newRow("61 s left") << 61.0 << false;
    }

    void validSessionRefreshesOnlyWhenLittleTimeIsLeft()
    {
        QFETCH(double, secondsLeft);
        QFETCH(bool, refreshes);
        auto fresh = signIn(*api(m_server), m_server, QStringLiteral("carol@example.test"));
        QVERIFY(fresh);
        TrovSession expiring = *fresh;
        // Only the local copy is made to look old. Its refresh token is still good on the server,
        // so a refresh can succeed.
        expiring.expires_at = now() + secondsLeft;
        auto client = api(m_server, expiring);
        const auto session = wait(client->validSession());
        QVERIFY(session);
        // A refresh shows in two ways: the refresh token changes and the expiry jumps past 600 s.
        // Without one, the token stays and about 61 s remain, so both comparisons give false.
        QCOMPARE(session->refresh_token != expiring.refresh_token, refreshes);
        QCOMPARE(session->expires_at > now() + 600, refreshes);
        // The session handed to the caller must also be the one the client keeps.
        QCOMPARE(*client->session(), *session);
    }

    void concurrentCallersShareOneRefresh()
    {
        auto fresh = signIn(*api(m_server), m_server, QStringLiteral("dave@example.test"));
        QVERIFY(fresh);
        TrovSession expiring = *fresh;
        expiring.expires_at = now() + 10;
        auto client = api(m_server, expiring);

        // Only the first refresh request fails; a second request would succeed.
        QVERIFY(fault(m_server, QStringLiteral("/auth/v1/token"), 500, 300));
        // Both calls start before either is waited for, and the delayed answer keeps the refresh
        // in flight while the second caller joins it.
        auto first = client->validSession();
        auto second = client->validSession();
        const auto a = wait(std::move(first));
        const auto b = wait(std::move(second));
        QVERIFY(!a && !b);
        QCOMPARE(a.error(), TrovError::server(500, QStringLiteral("Request failed")));
        QCOMPARE(b.error(), a.error());
        // A failed refresh keeps the old session, otherwise the retry below would have no refresh
        // token to use.
        QCOMPARE(*client->session(), expiring);

        // The fault is used up, so this pair gets a real refresh. Equal sessions show that both
        // callers received the same new token.
        auto third = client->validSession();
        auto fourth = client->validSession();
        const auto c = wait(std::move(third));
        const auto d = wait(std::move(fourth));
        QVERIFY(c && d);
        QCOMPARE(*c, *d);
        QVERIFY(c->refresh_token != expiring.refresh_token);
        QCOMPARE(*client->session(), *c);
    }

    void signOutDuringRefreshWins()
    {
        auto fresh = signIn(*api(m_server), m_server, QStringLiteral("erin@example.test"));
        QVERIFY(fresh);
        TrovSession expiring = *fresh;
        expiring.expires_at = now() + 10;
        auto client = api(m_server, expiring);
        // Status 0 with a delay holds the answer back without replacing it, which leaves time to
        // sign out while the refresh is under way.
        QVERIFY(fault(m_server, QStringLiteral("/auth/v1/token"), 0, 500));
        auto waiting = client->validSession();
        wait(client->signOut());
        const auto result = wait(std::move(waiting));
        QVERIFY(!result);
        // The late answer must neither reach the caller as a session nor put one back into the
        // client.
        QCOMPARE(result.error().kind(), TrovError::Kind::signedOut);
        QVERIFY(!client->session());
        QCOMPARE(wait(client->validSession()).error().kind(), TrovError::Kind::signedOut);
    }

    void callbacksAreAcceptedOnlyForAPendingSignIn()
    {
        // Starting from an existing session lets the loop below check that refused callbacks leave
        // it untouched.
        auto client = api(m_server, m_session);
        const QString email = QStringLiteral("frank@example.test");
        // No sign-in pending: even a well-formed callback is refused.
        auto refused = wait(client->acceptCallback(QUrl(QStringLiteral("quorrel://auth-callback?code=abc"))));
        QCOMPARE(refused.error().kind(), TrovError::Kind::invalidResponse);

        QVERIFY(wait(client->sendSignInLink(email)));
        // In order: no code at all, tokens in the fragment instead of a code, the wrong host, and
        // the wrong scheme. These refusals must not end the pending sign-in either, because the
        // real callback is accepted afterwards.
        for (const char* bad : {"quorrel://auth-callback", "quorrel://auth-callback#access_token=a&refresh_token=b",
                                "quorrel://pair?code=abc", "https://auth-callback?code=abc"}) {
            const auto result = wait(client->acceptCallback(QUrl(QLatin1String(bad))));
            QVERIFY2(!result, bad);
            QCOMPARE(result.error().kind(), TrovError::Kind::invalidResponse);
            QCOMPARE(*client->session(), m_session);
        }

        // The mailed link answers with a code for our callback address.
        QNetworkAccessManager network;
        QNetworkRequest click{QUrl(m_server.lastLink(email))};
        // The redirect has to be read, not followed: its target uses the application's own scheme,
        // which the network manager cannot fetch.
        click.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(network.get(click));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 303);
        const QUrl callback(QString::fromUtf8(reply->rawHeader("Location")));
        QCOMPARE(callback.host(), QStringLiteral("auth-callback"));

        const auto session = wait(client->acceptCallback(callback));
        QVERIFY(session);
        QCOMPARE(session->user.email.value_or(QString()), email);
        // The verifier is single use.
        QCOMPARE(wait(client->acceptCallback(callback)).error().kind(), TrovError::Kind::invalidResponse);
    }

    // Each row breaks just one of the two conditions that sealedEntry() meets, so a refusal can be
    // traced to that condition.
    void sendRefusesUnsealedOrForeignEntriesBeforeAnyRequest_data()
    {
        QTest::addColumn<bool>("plain");
        QTest::addColumn<bool>("foreign");
        QTest::newRow("plain text") << true << false;
        QTest::newRow("other user") << false << true;
    }

    void sendRefusesUnsealedOrForeignEntriesBeforeAnyRequest()
    {
        QFETCH(bool, plain);
        QFETCH(bool, foreign);
        auto client = api(m_server, m_session);
        ClipboardEntry entry = sealedEntry(m_session, QStringLiteral("hello"), m_key.view());
        if (plain) entry.content = QStringLiteral("hello");
        if (foreign) entry.user_id = CanonicalUuid::lowerCase(QUuid::createUuid());
        // A request would hit this fault and fail with 500 instead.
        QVERIFY(fault(m_server, QStringLiteral("/rest/v1/clipboard"), 500));
        QCOMPARE(wait(client->send(entry)).error(), TrovError::invalidResponse());
        // history() uses the same path and so runs into the fault. This shows that send() made no
        // request and also clears the fault for later tests.
        QVERIFY(!wait(client->history())); // the fault was still armed
    }

    void sendTreatsAConflictWithTheSameRowAsDone()
    {
        auto client = api(m_server, m_session);
        const ClipboardEntry entry = sealedEntry(m_session, QStringLiteral("once"), m_key.view());
        const auto sent = wait(client->send(entry));
        QVERIFY2(sent, qPrintable(sent ? QString() : sent.error().description() + sent.error().message()));
        // Same id and same content: the row is already there, so repeating a send counts as
        // success.
        const auto again = wait(client->send(entry));
        QVERIFY2(again, qPrintable(again ? QString() : again.error().description() + again.error().message()));
        ClipboardEntry different = entry;
        // Same id but other content is a real conflict and must stay an error, or the caller would
        // believe the new content was stored.
        different.content = *E2ECrypto::encrypt(QStringLiteral("other"), m_key.view());
        QCOMPARE(wait(client->send(different)).error(), TrovError::server(409, QStringLiteral("Request failed")));
    }

    // A page holds 200 rows. A full page cannot tell whether more follow, so 200 rows need a
    // second request, while 199 already mark the end.
    void historyPagesUntilAShortPage_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("fetchesSecondPage");
        QTest::newRow("200 rows") << 200 << true;
        QTest::newRow("199 rows") << 199 << false;
    }

    void historyPagesUntilAShortPage()
    {
        QFETCH(int, rows);
        QFETCH(bool, fetchesSecondPage);
        auto client = api(m_server);
        // The row count is part of the address, so the two data rows use separate accounts and do
        // not see each other's entries.
        const auto session = signIn(*client, m_server, QStringLiteral("pager%1@example.test").arg(rows));
        QVERIFY(session);
        for (int i = 0; i < rows; ++i)
            QVERIFY(wait(client->send(sealedEntry(*session, QString::number(i), m_key.view()))));

        // The first page is held back; meanwhile any further page request is made to fail.
        QVERIFY(fault(m_server, QStringLiteral("/rest/v1/clipboard"), 0, 2000));
        auto listing = client->history();
        // Runs the event loop so that the first page's request goes out and takes the delaying
        // fault. The 500 ms must stay well below the 2000 ms hold, so that the 503 is armed before
        // a second page can be asked for.
        QTest::qWait(500);
        QVERIFY(fault(m_server, QStringLiteral("/rest/v1/clipboard"), 503));
        const auto result = wait(std::move(listing));
        if (fetchesSecondPage) {
            // An error on the second page fails the whole listing; the 200 rows already received
            // are not returned as a partial result.
            QCOMPARE(result.error(), TrovError::server(503, QStringLiteral("Request failed")));
        } else {
            QVERIFY(result);
            QCOMPARE(result->size(), rows);
            QVERIFY(!wait(client->history())); // the 503 armed for a second page is still waiting
        }
        const auto all = wait(client->history());
        QVERIFY(all);
        QCOMPARE(all->size(), rows);
        // Entries come newest first. Row i carries the text i, so with 200 rows the first one
        // opens to "199".
        QCOMPARE(all->first().plaintext(m_key.view()).value(), QString::number(rows - 1));
        QVERIFY(all->first().date() >= all->last().date());
    }

    // Without an id a device is created; with a known id it is updated and keeps that id. An
    // unknown id is reported as a removed device instead of being created again.
    void registerDeviceCreatesUpdatesAndNoticesRemoval()
    {
        auto client = api(m_server, m_session);
        const auto created = wait(client->registerDevice(QStringLiteral("Desk"), QStringLiteral("linux")));
        QVERIFY(created);
        const auto updated = wait(client->registerDevice(QStringLiteral("Desk 2"), QStringLiteral("linux"), *created));
        QVERIFY(updated);
        QCOMPARE(*updated, *created);
        const auto removed =
            wait(client->registerDevice(QStringLiteral("Desk"), QStringLiteral("linux"), QUuid::createUuid()));
        QCOMPARE(removed.error(), TrovError::server(403, QStringLiteral("Device was removed. Pair again.")));
    }

    void uploadAndDownloadSealedAttachments()
    {
        auto client = api(m_server, m_session);
        // Bytes that are not in the sealed format are refused, so plain data cannot be uploaded by
        // mistake.
        QCOMPARE(wait(client->upload(QByteArrayLiteral("plain bytes"))).error(), TrovError::invalidResponse());
        const QByteArray sealed = *AttachmentCrypto::seal(QByteArrayLiteral("picture"), m_key.view());
        const auto address = wait(client->upload(sealed));
        QVERIFY(address);
        QVERIFY(address->startsWith(m_server.url() + QStringLiteral("/storage/v1/object/clipboard-files/")
                                    + m_session.userId() + u'/'));
        QVERIFY(address->endsWith(QStringLiteral(".trov")));
        const auto body = wait(client->download(*address));
        QVERIFY(body);
        QCOMPARE(*body, sealed);
        // Same server and same bucket, but another user's folder: the owner part of the address
        // alone must cause the refusal.
        const QString foreign = m_server.url() + QStringLiteral("/storage/v1/object/clipboard-files/")
            + CanonicalUuid::lowerCase(QUuid::createUuid()) + QStringLiteral("/x.trov");
        QCOMPARE(wait(client->download(foreign)).error(), TrovError::unsafeFile());
    }

    void redirectsAreNotFollowed()
    {
        auto client = api(m_server, m_session);
        // The 302 must come back as an ordinary server error.
        QVERIFY(fault(m_server, QStringLiteral("/rest/v1/clipboard"), 302));
        QCOMPARE(wait(client->history()).error(), TrovError::server(302, QStringLiteral("Request failed")));
    }

    // Uses an account of its own, because the last call really deletes it.
    void deleteAccountSignsOutOnlyWhenConfirmed()
    {
        auto client = api(m_server);
        QVERIFY(signIn(*client, m_server, QStringLiteral("gone@example.test")));
        QVERIFY(fault(m_server, QStringLiteral("/api/delete-account"), 500));
        QCOMPARE(wait(client->deleteAccount()).error(),
                 TrovError::server(500, QStringLiteral("Account deletion failed")));
        QVERIFY(client->session());
        // Status 200 is not enough: with "ok" false the deletion is unconfirmed and the session
        // must stay.
        QVERIFY(fault(m_server, QStringLiteral("/api/delete-account"), 200, 0, 1,
                      QJsonObject{{QStringLiteral("ok"), false}}));
        QCOMPARE(wait(client->deleteAccount()).error(), TrovError::invalidResponse());
        QVERIFY(client->session());
        // Both faults are used up by now, so this request reaches the real handler.
        QVERIFY(wait(client->deleteAccount()));
        QVERIFY(!client->session());

        // Built straight from configuration() instead of through api(); a client made this way
        // reports deletion as not configured.
        auto unconfigured = std::make_unique<TrovAPI>(configuration(m_server), m_session);
        QCOMPARE(wait(unconfigured->deleteAccount()).error(), TrovError::notConfigured());
    }

private:
    TrovServerFixture m_server;
    // Set once in initTestCase. Tests copy it or hand it to a new client and do not assign it
    // again.
    TrovSession m_session;
    // Used here to seal and open content; no client call receives it.
    SyncKey m_key = E2ECrypto::generateSyncKey();
};

// The tests need an event loop for network replies but no display.
QTEST_GUILESS_MAIN(TrovAPITest)
#include "tst_trovapi.moc"
