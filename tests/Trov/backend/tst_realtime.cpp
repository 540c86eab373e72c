/*
 * Runs the realtime client against a local server: joining channels, broadcasts, row
 * notifications, refused and expired tokens, reconnecting and giving up. Tests open their streams
 * before subscribing, so that early events are queued, and read them back one by one with
 * nextWithin(). Most sockets come from client(), which uses the session kept in the test object.
 * The server hook that expires tokens affects that shared session, so the test calling it must
 * sign in again for those after it.
 */
#include "BackendTestSupport.h"

#include "TrovCore/CanonicalUuid.h"
#include "backend/RealtimeChannel.h"
#include "backend/RealtimeClient.h"

#include <QtTest>

using namespace BackendTestSupport;
using namespace std::chrono_literals;

namespace {

// Waits for the next value of a stream, at most `timeout`. A read that timed out stays
// pending, so a test reads on only when it expected the end.
template <typename T>
std::optional<T> nextWithin(const std::shared_ptr<AsyncQueue<T>>& stream, std::chrono::milliseconds timeout = 5s)
{
    // Shared with the reader, because a read that timed out is still suspended when this function
    // returns and may write its result later.
    auto state = std::make_shared<std::pair<bool, std::optional<T>>>();
    // Stream and state are passed as parameters, not captured: a coroutine copies its parameters
    // into its frame, while captures would die with the lambda object.
    auto reader = [](std::shared_ptr<AsyncQueue<T>> stream,
                     std::shared_ptr<std::pair<bool, std::optional<T>>> state) -> QCoro::Task<> {
        state->second = co_await stream->next();
        state->first = true;
    };
    reader(stream, state);
    // Empty when nothing came in time.
    if (!QTest::qWaitFor([&state]() { return state->first; }, int(timeout.count()))) return std::nullopt;
    return state->second;
}

} // namespace

// Qt Test runs the slots in the order of declaration, and m_session carries over from one to the
// next.
class RealtimeTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start({QStringLiteral("--test-hooks")}));
        m_api = api(m_server);
        auto session = signIn(*m_api, m_server, QStringLiteral("rt@example.test"));
        QVERIFY(session);
        m_session = *session;
    }

    void joinAndBroadcastBetweenTwoClients()
    {
        // Two sockets of the same user join the same topic, one to send and one to receive.
        auto [first, firstChannel] = client();
        auto [second, secondChannel] = client();
        auto socketStatus = first->statusStream();
        auto received = secondChannel->broadcastStream(QStringLiteral("clipboard"));
        auto channelStatus = firstChannel->statusStream();

        // Subscribing connects the socket first.
        QCOMPARE(first->status(), RealtimeSocketStatus::disconnected);
        QVERIFY(wait(firstChannel->subscribe()));
        QVERIFY(wait(secondChannel->subscribe()));
        QCOMPARE(nextWithin(socketStatus), RealtimeSocketStatus::connecting);
        QCOMPARE(nextWithin(socketStatus), RealtimeSocketStatus::connected);
        QCOMPARE(nextWithin(channelStatus), RealtimeChannelStatus::subscribing);
        QCOMPARE(nextWithin(channelStatus), RealtimeChannelStatus::subscribed);

        const QJsonObject payload{{QStringLiteral("id"), QStringLiteral("42")},
                                  {QStringLiteral("content"), QStringLiteral("ENC2:x")}};
        // Sent first on purpose: if the stream did not filter by event name, this message would be
        // read below in place of the "clipboard" one.
        QVERIFY(firstChannel->broadcast(QStringLiteral("other"), QJsonObject()));
        QVERIFY(firstChannel->broadcast(QStringLiteral("clipboard"), payload));
        const auto message = nextWithin(received);
        QVERIFY(message);
        QCOMPARE(message->value(QStringLiteral("event")).toString(), QStringLiteral("clipboard"));
        QCOMPARE(message->value(QStringLiteral("payload")).toObject(), payload);

        // With its only channel removed the socket closes too, already by the time the wait
        // returns.
        wait(first->removeChannel(firstChannel));
        QCOMPARE(first->status(), RealtimeSocketStatus::disconnected);
        // The channel may have been deleted by the removal, which clears the QPointer; if it still
        // exists it must have left.
        QVERIFY(!firstChannel.data() || firstChannel->status() == RealtimeChannelStatus::unsubscribed);
    }

    void insertNotificationsCarryTheRow()
    {
        auto [socket, channel] = client();
        auto inserts = channel->insertStream(QStringLiteral("public"), QStringLiteral("clipboard"),
                                             QStringLiteral("user_id=eq.") + m_session.userId());
        auto system = channel->systemStream();
        QVERIFY(wait(channel->subscribe()));
        // The join alone is not enough to go on: the insert below waits for the system message
        // with status "ok", so that the row is not written before the server reports that it is
        // listening.
        const auto subscribed = nextWithin(system);
        QVERIFY(subscribed);
        QCOMPARE(subscribed->value(QStringLiteral("status")).toString(), QStringLiteral("ok"));

        ClipboardEntry entry;
        entry.id = QUuid::createUuid();
        entry.user_id = m_session.userId();
        entry.content = QStringLiteral("ENC2:AAAA");
        entry.content_type = QStringLiteral("text/plain");
        entry.device_source = QStringLiteral("other");
        QVERIFY(wait(m_api->send(entry)));
        const auto change = nextWithin(inserts);
        QVERIFY(change);
        const QJsonObject record = change->value(QStringLiteral("record")).toObject();
        // The id is compared as text, so the expected one is brought to the lower-case form that
        // the server sends.
        QCOMPARE(record.value(QStringLiteral("id")).toString(), CanonicalUuid::lowerCase(*entry.id));
        // The service writes microseconds as a real database prints them: trailing zeros trimmed.
        const QString createdAt = record.value(QStringLiteral("created_at")).toString();
        // One to six decimals and a numeric offset: an ending such as ".12+00:00" passes, while
        // ".12Z" or seven decimals would not.
        QVERIFY2(QRegularExpression(QStringLiteral(R"(\.\d{1,6}\+00:00$)")).match(createdAt).hasMatch(),
                 qPrintable(createdAt));
    }

    void refusedJoinIsAnError()
    {
        // Built by hand because client() would set a valid token.
        auto socket = std::make_unique<RealtimeClient>(
            configuration(m_server).realtimeEndpoint(QStringLiteral("/realtime/v1")), m_server.anonKey());
        socket->setAuth(QStringLiteral("not-a-jwt"));
        auto* channel = socket->channel(QStringLiteral("clipboard:") + m_session.userId(), {.isPrivate = true});
        const auto result = wait(channel->subscribe());
        QVERIFY(!result);
        QCOMPARE(result.error().kind, RealtimeError::Kind::rejected);
        QVERIFY(!result.error().message.isEmpty());
        // A refused join leaves the channel at rest, not in "subscribing", so no further try is
        // under way.
        QCOMPARE(channel->status(), RealtimeChannelStatus::unsubscribed);
    }

    void expiredTokenGivesASystemErrorAndTokenHandOverRecovers()
    {
        auto [socket, channel] = client();
        auto system = channel->systemStream();
        QVERIFY(wait(channel->subscribe()));

        // A fresh token is handed to the joined channel; the join keeps working.
        auto fresh = signIn(*api(m_server), m_server, QStringLiteral("rt@example.test"));
        QVERIFY(fresh);
        socket->setAuth(fresh->access_token);
        // Leaves the server time to object to the new token; checked at once, the status would
        // still be the old one and prove nothing.
        QTest::qWait(200);
        QCOMPARE(channel->status(), RealtimeChannelStatus::subscribed);

        QVERIFY(hook(m_server, QStringLiteral("expire-tokens")));
        std::optional<QJsonObject> error;
        // Skips other system messages, such as the "ok" of the join. The loop also ends when
        // nothing comes for 5 s; `error` is then still empty and the next check fails.
        while (auto message = nextWithin(system)) {
            if (message->value(QStringLiteral("status")).toString() == QLatin1String("error")) {
                error = message;
                break;
            }
        }
        QVERIFY(error);
        QVERIFY(error->value(QStringLiteral("message"))
                    .toString()
                    .contains(QStringLiteral("expired"), Qt::CaseInsensitive));
        QTRY_COMPARE(channel->status(), RealtimeChannelStatus::unsubscribed);

        // Every token issued so far is expired now: the tests below need a new one.
        auto renewed = signIn(*m_api, m_server, QStringLiteral("rt@example.test"));
        QVERIFY(renewed);
        m_session = *renewed;
    }

    void socketDropReconnectsAndRejoins()
    {
        RealtimeOptions options;
        // Short enough to keep the test quick, and the measure for the 800 ms wait at its end.
        options.reconnectDelay = 300ms;
        auto [socket, channel] = client(options);
        auto statuses = socket->statusStream();
        QVERIFY(wait(channel->subscribe()));
        QCOMPARE(nextWithin(statuses), RealtimeSocketStatus::connecting);
        QCOMPARE(nextWithin(statuses), RealtimeSocketStatus::connected);

        QVERIFY(hook(m_server, QStringLiteral("drop-websockets")));
        QCOMPARE(nextWithin(statuses), RealtimeSocketStatus::disconnected);
        // The channel goes back to "subscribing", not "unsubscribed": it still wants to be joined
        // and does so by itself once the socket is back.
        QCOMPARE(channel->status(), RealtimeChannelStatus::subscribing);
        QCOMPARE(nextWithin(statuses), RealtimeSocketStatus::connecting);
        QCOMPARE(nextWithin(statuses), RealtimeSocketStatus::connected);
        QTRY_COMPARE(channel->status(), RealtimeChannelStatus::subscribed);

        // After an explicit disconnect nothing reconnects.
        socket->disconnect();
        QCOMPARE(nextWithin(statuses), RealtimeSocketStatus::disconnected);
        QCOMPARE(channel->status(), RealtimeChannelStatus::unsubscribed);
        // 800 ms is well over the reconnect delay of 300 ms, so a reconnect would show up here as
        // "connecting". This read stays pending, so it has to be the last one on the stream.
        QVERIFY(!nextWithin(statuses, 800ms));
    }

    void retriesEndAfterTheLimit()
    {
        RealtimeOptions options;
        options.reconnectDelay = 50ms;
        options.maxRetryAttempts = 2;
        // Nothing listens on this port once the server below is gone.
        TrovServerFixture gone;
        // Started only to obtain a real address and key, then stopped so that connecting to it
        // fails.
        QVERIFY(gone.start());
        auto configurationOfGone = configuration(gone);
        gone.stop();
        RealtimeClient socket(configurationOfGone.realtimeEndpoint(QStringLiteral("/realtime/v1")), gone.anonKey(),
                              options);
        auto statuses = socket.statusStream();
        wait(socket.connect());
        int attempts = 0;
        // Counts tries until the stream has been silent for 1.5 s, long against the 50 ms between
        // tries.
        while (auto status = nextWithin(statuses, 1500ms)) {
            if (*status == RealtimeSocketStatus::connecting) ++attempts;
        }
        // The first try is not a retry: with a limit of 2 the stream shows "connecting" 3 times.
        QCOMPARE(attempts, 1 + options.maxRetryAttempts);
        QCOMPARE(socket.status(), RealtimeSocketStatus::disconnected);
    }

private:
    // Gives a socket with the current token and a private channel that is not joined yet, so that
    // the caller can open streams before subscribe(). The caller must keep the socket for as long
    // as it uses the channel; the QPointer turns null if the channel is deleted.
    std::pair<std::unique_ptr<RealtimeClient>, QPointer<RealtimeChannel>> client(const RealtimeOptions& options = {})
    {
        auto socket = std::make_unique<RealtimeClient>(
            configuration(m_server).realtimeEndpoint(QStringLiteral("/realtime/v1")), m_server.anonKey(), options);
        socket->setAuth(m_session.access_token);
        QPointer<RealtimeChannel> channel =
            socket->channel(QStringLiteral("clipboard:") + m_session.userId(), {.isPrivate = true});
        return {std::move(socket), channel};
    }

    // Declared first and so destroyed last: m_api goes while its server is still there.
    TrovServerFixture m_server;
    std::unique_ptr<TrovAPI> m_api;
    TrovSession m_session;
};

QTEST_GUILESS_MAIN(RealtimeTest)
#include "tst_realtime.moc"
