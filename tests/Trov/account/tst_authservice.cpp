/*
 * Runs AuthService through sign-in, callbacks, restoring a session, token refresh and account
 * deletion, talking to a locally started server and the session's Secret Service. One server
 * serves the whole class, while the stored session and code verifier are removed before each test.
 * A restart of the app is played by creating a second AuthService, which finds the first one's
 * session in the secret store. Failing answers are arranged with fault() before the call under
 * test, and wait() turns each asynchronous call into a result that can be checked on the spot.
 */
#include "AccountTestSupport.h"
#include "BackendTestSupport.h"

#include "account/AuthService.h"
#include "platform/SecretStore.h"

#include <QDesktopServices>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

using namespace BackendTestSupport;

// Stands in for the system browser: opens the address like a browser would (following the
// provider's consent step) and hands the final callback to the URL routing, as the shell does.
class Browser : public QObject {
    Q_OBJECT
public:
    // Not owned. It must be set before the first address is opened, because the reply handler uses
    // it without a check.
    AuthService* auth = nullptr;
    QList<QUrl> opened;

public Q_SLOTS:
    // QDesktopServices calls this by its name, given as the string "open" to setUrlHandler, so it
    // has to stay an invokable slot with a single QUrl parameter.
    void open(const QUrl& url)
    {
        opened.append(url);
        auto* reply = m_network.get(request(url));
        // Passing this as the context object drops the connection when the Browser is destroyed,
        // so a late reply can't reach a dead object.
        connect(reply, &QNetworkReply::finished, this, [this, reply]() {
            reply->deleteLater();
            // The server answers with a redirect whose Location header holds the callback address.
            // It is handed to the service instead of being fetched, as its scheme belongs to the
            // app and not to the web.
            const QUrl callback(QString::fromUtf8(reply->rawHeader("Location")));
            auth->handleOpenURL(callback);
        });
    }

private:
    static QNetworkRequest request(const QUrl& url)
    {
        QNetworkRequest request(url);
        // Without the manual policy the network manager would handle the redirect by itself, and
        // the Location header would not be there to read.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        return request;
    }
    QNetworkAccessManager m_network;
};

// AuthService against a real trov-server, with its session in the test session's Secret Service.
class AuthServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The server lives as long as the test object, so accounts and sent mails pile up from test to
    // test. A test that counts mails has to compare with a count taken beforehand.
    void initTestCase() { QVERIFY(m_server.start({QStringLiteral("--test-hooks")})); }

    // Called before every test function and every data row. A session left over from the previous
    // one would otherwise be picked up by restoreSession(), and an old verifier could be matched
    // with a new callback.
    void init()
    {
        QVERIFY(wait(SecretStore::remove(QStringLiteral("auth-session"))));
        QVERIFY(wait(SecretStore::remove(QStringLiteral("auth-session-code-verifier"))));
    }

    void unconfiguredServiceSendsNothing()
    {
        AuthService auth{QString(), QString(), QString()};
        QVERIFY(!auth.isConfigured());
        const auto handled = wait(auth.handleOpenURL(QUrl(QStringLiteral("quorrel://auth-callback?code=x"))));
        QCOMPARE(handled.error().kind, AuthError::Kind::notConfigured);
        QVERIFY(!auth.currentAccessToken(60));
        QCOMPARE(wait(auth.signInWithMagicLink(QStringLiteral("a@example.test"))).error().kind,
                 AuthError::Kind::notConfigured);

        // A key is given this time, yet plain http to another host still leaves the service
        // unconfigured. The test server itself is reached over http, so the scheme alone doesn't
        // decide.
        AuthService plainHttpElsewhere(QStringLiteral("http://example.test"), m_server.anonKey(), QString());
        QVERIFY(!plainHttpElsewhere.isConfigured());
    }

    // The result has two layers: an error, and a bool that says whether the address was a sign-in
    // callback. Foreign addresses must give success with false, so that the caller can pass them
    // on, and must leave user and notice alone. The last address shows that the host has to match
    // as a whole and not just by its beginning.
    void otherAddressesAreNotCallbacks()
    {
        auto auth = service();
        QSignalSpy changed(auth.get(), &AuthService::userIdChanged);
        for (const char* address :
             {"quorrel://pair?v=2&k=abc", "https://example.test/auth-callback?code=x", "quorrel://Auth-Callback2"}) {
            const auto handled = wait(auth->handleOpenURL(QUrl(QLatin1String(address))));
            QVERIFY(handled);
            QVERIFY2(!*handled, address);
        }
        QCOMPARE(changed.count(), 0);
        QVERIFY(auth->accountNotice().isEmpty());
    }

    // Spaces and a line break count as an empty address. The refusal has to come before any
    // request, which the unchanged number of mails in the outbox shows.
    void blankAddressIsRefusedWithoutSending()
    {
        auto auth = service();
        const auto before = m_server.outbox().size();
        QCOMPARE(wait(auth->signInWithMagicLink(QStringLiteral("  \n "))).error().kind,
                 AuthError::Kind::invalidCallback);
        QCOMPARE(m_server.outbox().size(), before);
    }

    void magicLinkSignsInAndSurvivesARestart()
    {
        auto auth = service();
        const QString email = QStringLiteral("Link@Example.test");
        QVERIFY(signIn(*auth, email));
        // User id and e-mail are held in lower case, whatever the user typed. The address above
        // has capitals so that the comparison means something.
        QVERIFY(CanonicalUuid::isValid(auth->userId()));
        QCOMPARE(auth->userId(), auth->userId().toLower());
        QCOMPARE(auth->email(), email.toLower());
        QVERIFY(auth->accountNotice().isEmpty());
        QVERIFY(wait(SecretStore::read(QStringLiteral("auth-session")))->has_value());
        // The verifier was used up: the same callback cannot be used twice.
        QVERIFY(!wait(SecretStore::read(QStringLiteral("auth-session-code-verifier")))->has_value());

        // A new service starts signed out and stays so until restoreSession() has read the store.
        // Getting the same access token back shows that restoring didn't replace a session that
        // was still good.
        auto restarted = service();
        QVERIFY(restarted->userId().isEmpty());
        wait(restarted->restoreSession());
        QCOMPARE(restarted->userId(), auth->userId());
        QCOMPARE(restarted->accessToken(), auth->accessToken());

        wait(restarted->signOut());
        QVERIFY(restarted->userId().isEmpty());
        QVERIFY(!wait(SecretStore::read(QStringLiteral("auth-session")))->has_value());
    }

    void googleSignInCompletesThroughTheCallback()
    {
        auto auth = service();
        Browser browser;
        browser.auth = auth.get();
        // The handler has to be in place before signInWithGoogle(), which opens the address while
        // it is being waited for. Otherwise the real browser would be started.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
        const auto signedIn = wait(auth->signInWithGoogle());
        // Removed before the first check, because a failing QVERIFY returns at once and would
        // leave Qt pointing at a Browser that no longer exists.
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QVERIFY(signedIn);
        QCOMPARE(browser.opened.size(), 1);
        const QUrlQuery query(browser.opened.first());
        QCOMPARE(query.queryItemValue(QStringLiteral("provider")), QStringLiteral("google"));
        QCOMPARE(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("s256"));
        // The redirect address is percent-encoded inside the query, so it has to be decoded fully
        // to compare equal.
        QCOMPARE(query.queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded),
                 QStringLiteral("quorrel://auth-callback"));
        QVERIFY(!auth->userId().isEmpty());
        QVERIFY(!auth->email().isEmpty());
    }

    // A bad callback returns the same error in both cases, but the notice differs. While signed
    // out the user is told to request a new link; while signed in an existing notice stays, since
    // the session is not affected. Signing in clears the notice.
    void failedCallbackNoticeOnlyWhileSignedOut()
    {
        auto auth = service();
        const QUrl stray(QStringLiteral("quorrel://auth-callback?code=00000000-0000-0000-0000-000000000000"));
        QCOMPARE(wait(auth->handleOpenURL(stray)).error().kind, AuthError::Kind::invalidCallback);
        QCOMPARE(auth->accountNotice(),
                 QStringLiteral("This sign-in link couldn’t be used. Request a new one and open it on this computer."));

        QVERIFY(signIn(*auth, QStringLiteral("notice@example.test")));
        QVERIFY(auth->accountNotice().isEmpty());
        auth->setAccountNotice(QStringLiteral("kept"));
        QCOMPARE(wait(auth->handleOpenURL(stray)).error().kind, AuthError::Kind::invalidCallback);
        QCOMPARE(auth->accountNotice(), QStringLiteral("kept"));
    }

    // A token counts as fresh only if more than the minimum is left. The 300 for 300 row has at
    // most 300 s left when it is checked, so it expects a refresh.
    void tokenThresholds_data()
    {
        QTest::addColumn<double>("secondsLeft");
        QTest::addColumn<double>("minimum");
        QTest::addColumn<bool>("fresh");
        QTest::newRow("301 s for 300") << 301.0 << 300.0 << true;
        QTest::newRow("300 s for 300") << 300.0 << 300.0 << false;
        // Above the last 90 s, in which the client refreshes the session by itself and would race
        // the requests below.
        QTest::newRow("151 s for 150") << 151.0 << 150.0 << true;
        QTest::newRow("149 s for 150") << 149.0 << 150.0 << false;
    }

    // No clock is faked. The test signs in, moves the expiry time inside the stored session and
    // lets a second service restore it, so that service sees a token with the chosen time left.
    void tokenThresholds()
    {
        QFETCH(double, secondsLeft);
        QFETCH(double, minimum);
        QFETCH(bool, fresh);
        auto auth = service();
        QVERIFY(signIn(*auth, QStringLiteral("tokens@example.test")));
        auto stored = AuthSession::deserialize(
            wait(SecretStore::read(QStringLiteral("auth-session")))->value().view().toByteArray());
        QVERIFY(stored);
        // Time only shrinks what is left, so "301 s" stays above 300 for the short run of this test.
        stored->expiresAt = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 + secondsLeft;
        QVERIFY(wait(SecretStore::write(QStringLiteral("auth-session"), stored->serialize())));
        auto restarted = service();
        wait(restarted->restoreSession());

        // currentAccessToken() judges the token already held, without a request.
        // freshAccessToken() below uses the same limit but refreshes when the token falls short.
        QCOMPARE(restarted->currentAccessToken(minimum).has_value(), fresh);
        // A refresh request would fail with this fault.
        QVERIFY(fault(m_server, QStringLiteral("/auth/v1/token"), 500));
        const auto token = wait(restarted->freshAccessToken(minimum));
        if (fresh) {
            QCOMPARE(token.value(), stored->accessToken);
            // Asking for a million seconds more forces a refresh, which runs into the fault. That
            // proves the call before it sent nothing, and it uses the fault up so that it can't
            // hit a later test on the shared server.
            QVERIFY(!wait(restarted->freshAccessToken(minimum + 1e6))); // the fault is still armed
        } else {
            QCOMPARE(token.error().kind, AuthError::Kind::backend);
            QCOMPARE(token.error().backend.status, 500);
            QCOMPARE(restarted->userId(), auth->userId()); // the old session stays
            // The fault covered one request, so the second try goes through. A failed refresh must
            // keep the old session, or a short server error would sign the user out.
            const auto refreshed = wait(restarted->freshAccessToken(minimum));
            QVERIFY(refreshed);
            QVERIFY(*refreshed != stored->accessToken);
            QCOMPARE(restarted->accessToken(), *refreshed);
        }
    }

    // Status 200 alone is not enough: the body has to confirm the deletion. Of these answers 401
    // is the one that ends the session, as the server no longer accepts it.
    void deleteAccountAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("staysSignedIn");
        QTest::newRow("200 ok false") << 200 << QByteArrayLiteral("{\"ok\":false}") << true;
        QTest::newRow("200 no json") << 200 << QByteArrayLiteral("done") << true;
        QTest::newRow("500") << 500 << QByteArrayLiteral("{}") << true;
        QTest::newRow("401") << 401 << QByteArrayLiteral("{}") << false;
    }

    void deleteAccountAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, staysSignedIn);
        auto auth = service();
        QVERIFY(signIn(*auth, QStringLiteral("keep%1@example.test").arg(status)));
        QVERIFY(fault(m_server, QStringLiteral("/api/delete-account"), status, 0, 1, QString::fromUtf8(body)));
        bool deleted = false;
        // The callback is meant for a completed deletion, so it must not run for any of these
        // answers. The HTTP status is passed on in the error, and the busy flag is reset so that
        // the user can try again.
        const auto result = wait(auth->deleteAccount([&deleted]() { deleted = true; }));
        QCOMPARE(result.error().kind, AuthError::Kind::accountDeletionFailed);
        QCOMPARE(result.error().status, status);
        QVERIFY(!deleted);
        QCOMPARE(!auth->userId().isEmpty(), staysSignedIn);
        QVERIFY(!auth->isDeletingAccount());
    }

    void deleteAccountRunsOnceAndSignsOut()
    {
        auto auth = service();
        QVERIFY(signIn(*auth, QStringLiteral("leaving@example.test")));
        QVERIFY(fault(m_server, QStringLiteral("/api/delete-account"), 0, 500));
        int deletions = 0;
        // Started without waiting, so the busy flag can be checked while the request is still
        // running and a second call can be made in between.
        auto first = auth->deleteAccount([&deletions]() { ++deletions; });
        QVERIFY(auth->isDeletingAccount());
        // A second call during a deletion reports success without starting another one or running
        // its own callback, so the counter ends at 1 and not 2.
        QVERIFY(wait(auth->deleteAccount([&deletions]() { ++deletions; }))); // returns at once
        QVERIFY(auth->isDeletingAccount());
        QVERIFY(wait(std::move(first)));
        QCOMPARE(deletions, 1);
        QVERIFY(!auth->isDeletingAccount());
        QVERIFY(auth->userId().isEmpty());
        // The notice has to outlast the sign-out that comes with the deletion, since it is what
        // tells the user why they are signed out.
        QCOMPARE(auth->accountNotice(), QStringLiteral("Your Trov account was deleted."));
        QVERIFY(!wait(SecretStore::read(QStringLiteral("auth-session")))->has_value());
    }

private:
    // Each call gives an independent service that shares the server and the secret store with the
    // others. This is what lets a test play a restart.
    std::unique_ptr<AuthService> service()
    {
        return std::make_unique<AuthService>(m_server.url(), m_server.anonKey(), m_server.serviceUrl());
    }

    // Returns a bool instead of checking inside, because a QVERIFY here would leave just this
    // helper and the test would carry on. Callers wrap it in their own QVERIFY.
    bool signIn(AuthService& auth, const QString& email)
    {
        return AccountTestSupport::signInThroughLink(auth, m_server, email);
    }

    TrovServerFixture m_server;
};

// QDesktopServices belongs to Qt Gui, so this test needs a GUI application object and not the
// guiless main.
QTEST_MAIN(AuthServiceTest)
#include "tst_authservice.moc"
