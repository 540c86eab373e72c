/*
 * Deletes a client while one of its requests is held back by the test server, and checks that the
 * waiting coroutine still ends, with a failure. One sign-in made at the start supplies the session
 * for the tests below. A test arms a delay on one path, starts the request through observe(),
 * deletes the client 200 ms later and then stays until the delayed answer must have come. That
 * order matters: a delay armed too late would let the request finish normally before the delete.
 */
#include "BackendTestSupport.h"
#include "backend/AuthSession.h"
#include "backend/AuthSessionStorage.h"
#include "backend/BackendClient.h"

#include <QHash>
#include <QtTest>

using namespace BackendTestSupport;

namespace {

// Sessions kept in memory: this test is about the client's lifetime, not the keyring.
class MemorySessions : public AuthSessionStorage {
public:
    // Parameters are taken by value so that the coroutine frame owns them, whatever becomes of the
    // caller's arguments. Storing under a key already present replaces its value.
    QCoro::Task<Expected<void, AuthStorageFailure>> store(QString key, QByteArray bytes) override
    {
        m_items.insert(key, bytes);
        co_return {};
    }
    QCoro::Task<Expected<std::optional<QByteArray>, AuthStorageFailure>> retrieve(QString key) override
    {
        // A key that is not there is a success holding an empty optional, which keeps "nothing
        // stored" apart from a storage failure.
        if (!m_items.contains(key)) co_return std::optional<QByteArray>();
        co_return std::optional<QByteArray>(m_items.value(key));
    }
    QCoro::Task<Expected<void, AuthStorageFailure>> remove(QString key) override
    {
        m_items.remove(key);
        co_return {};
    }

private:
    QHash<QString, QByteArray> m_items;
};

// Runs `request` to its end, wherever it resumes, and notes that it did.
template <typename T>
QCoro::Task<> observe(QCoro::Task<T> request, bool& finished, bool& failed)
{
    // The task is moved into this coroutine's frame and lives there until it ends. Callers drop
    // the returned QCoro task, which does not stop the coroutine, so both flags must outlive it:
    // the tests wait for `finished` before their locals go.
    const auto result = co_await std::move(request);
    failed = !result;
    finished = true;
}

} // namespace

// A client destroyed while its requests are in flight: the requests end as failures and
// touch nothing of the client afterwards (run under AddressSanitizer to see a stray access).
class ClientLifetimeTest : public QObject {
    Q_OBJECT
    TrovServerFixture m_server;
    // Set once in initTestCase(); supplies the user id and the tokens for the tests.
    TrovSession m_session;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start({QStringLiteral("--test-hooks")}));
        auto trov = api(m_server);
        auto session = signIn(*trov, m_server, QStringLiteral("lifetime@example.test"));
        QVERIFY(session);
        m_session = *session;
    }

    void destroyedDuringRequest_data()
    {
        QTest::addColumn<QString>("path");
        // The object path holds the user id, so it can only be built after initTestCase() has
        // signed in. It must name the same object as the upload in destroyedDuringRequest(), or
        // the delay would hit nothing.
        const QString object =
            QStringLiteral("/storage/v1/object/clipboard-files/") + m_session.userId() + QStringLiteral("/gone.trov");
        QTest::newRow("table select") << QStringLiteral("/rest/v1/clipboard");
        QTest::newRow("table insert") << QStringLiteral("/rest/v1/devices");
        QTest::newRow("storage upload") << object;
        QTest::newRow("token refresh") << QStringLiteral("/auth/v1/token");
    }
    void destroyedDuringRequest()
    {
        // `path` serves twice: it tells the server which request to delay, and its prefix picks
        // the call that makes that request.
        QFETCH(QString, path);
        MemorySessions sessions;
        const auto stored = AuthSession::fromAuthResponse(m_session.toJson());
        QVERIFY(stored);
        // Must come before loadStoredSession(), which gives the client its session without another
        // sign-in.
        QVERIFY(wait(sessions.store(QStringLiteral("auth-session"), stored->serialize())));
        // A plain pointer, because the test picks the moment of deletion. `sessions` is declared
        // earlier and so outlives the client that points to it.
        auto* client = new BackendClient(configuration(m_server), &sessions, {});
        wait(client->auth().loadStoredSession());
        QVERIFY(
            hook(m_server, QStringLiteral("fault"),
                 {{QStringLiteral("path"), path}, {QStringLiteral("count"), 1}, {QStringLiteral("delay_ms"), 1500}}));

        bool finished = false;
        bool failed = false;
        const QString userId = m_session.userId();
        if (path.startsWith(u"/rest/v1/clipboard")) {
            observe(client->rest().select(QStringLiteral("clipboard"),
                                          {.filters = {{QStringLiteral("user_id"), QStringLiteral("eq"), userId}}}),
                    finished, failed);
        } else if (path.startsWith(u"/rest/v1/devices")) {
            const QJsonObject row{{QStringLiteral("user_id"), userId},
                                  {QStringLiteral("name"), QStringLiteral("Gone")},
                                  {QStringLiteral("platform"), QStringLiteral("linux")}};
            observe(client->rest().insert(QStringLiteral("devices"), row), finished, failed);
        } else if (path.startsWith(u"/storage")) {
            observe(client->storage().upload(QStringLiteral("clipboard-files"), userId + QStringLiteral("/gone.trov"),
                                             QByteArray(4096, 'x')),
                    finished, failed);
        } else {
            observe(client->auth().refreshSession(), finished, failed);
        }
        // The wait also runs the event loop, without which the request would not be sent.
        QTest::qWait(200); // the request is on the wire, held back by the server
        QVERIFY(!finished);
        delete client;
        QTRY_VERIFY_WITH_TIMEOUT(finished, 5000);
        QVERIFY(failed);
        // 200 ms before the delete and 1600 ms here make 1800 ms, past the delay of 1500 ms even
        // if the request failed at once.
        QTest::qWait(1600); // the server's late answer finds nothing to resume
    }

    void standaloneClientDestroyedDuringRequest()
    {
        // Released from its smart pointer so that the test can delete it mid-request. This is the
        // same check as above, made on the API object that the other backend tests use.
        auto* trov = api(m_server, m_session).release();
        QVERIFY(hook(m_server, QStringLiteral("fault"),
                     {{QStringLiteral("path"), QStringLiteral("/rest/v1/clipboard")},
                      {QStringLiteral("count"), 1},
                      {QStringLiteral("delay_ms"), 1500}}));
        bool finished = false;
        bool failed = false;
        observe(trov->history(), finished, failed);
        QTest::qWait(200);
        QVERIFY(!finished);
        delete trov;
        QTRY_VERIFY_WITH_TIMEOUT(finished, 5000);
        QVERIFY(failed);
        QTest::qWait(1600);
    }
};

QTEST_GUILESS_MAIN(ClientLifetimeTest)
#include "tst_clientlifetime.moc"
