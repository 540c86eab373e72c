#include "MemoryClipboard.h"
#include "BackendTestSupport.h"

#include "account/AuthService.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "platform/ActiveWindow.h"
#include "platform/Clipboard.h"
#include "settings/Config.h"
#include "settings/UserDefaults.h"
#include "sync/DeviceRegistry.h"
#include "sync/Incoming.h"
#include "sync/Outgoing.h"
#include "sync/PairingFlows.h"
#include "sync/SyncConnection.h"

#include "QuorrelCore/SyncKeyStoring.h"
#include "QuorrelCore/sync/RealtimeConnection.h"
#include "TrovCore/E2ECrypto.h"

#include <QMimeData>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace BackendTestSupport;
using namespace std::chrono_literals;

namespace {

// The platform clipboard of one device, in memory.

class NoActiveWindow : public ActiveWindow {
public:
    std::optional<QString> applicationId() const override { return std::nullopt; }
};

QString keyOf(SyncKeyStoring& store)
{
    const auto stored = wait(store.load());
    if (!stored || !stored->has_value()) return {};
    return QString::fromLatin1((*stored)->view().toByteArray().toBase64());
}

// One device: its own settings, defaults, history, clipboard, key stores and account service.
struct Device {
    explicit Device(const QString& deviceName, const TrovServerFixture& server)
        : name(deviceName)
        , config(home.path() + QStringLiteral("/config.json"))
        , auth(server.url(), server.anonKey(), server.serviceUrl())
        , defaults(home.path() + QStringLiteral("/defaults.json"))
        , history(config, home.path() + QStringLiteral("/history"), [this] { return now; })
    {
        config.setDeviceName(name);
        config.setSyncEnabled(true);
    }

    // A new manager (as at program start), with the given intervals.
    void start(SyncTimings timings)
    {
        manager.reset();
        SyncServices services{config, auth, syncKeys, linkKeys, defaults, history, clipboard};
        services.timings = timings;
        services.clock = [this] { return now; };
        manager = std::make_unique<ClipboardManager>(services, window);
        wait(manager->start());
    }

    QString name;
    QTemporaryDir home;
    QDateTime now = QDateTime::currentDateTimeUtc();
    Config config;
    AuthService auth;
    InMemorySyncKeyStore syncKeys;
    InMemorySyncKeyStore linkKeys;
    UserDefaults defaults;
    HistoryStore history;
    MemoryClipboard clipboard;
    NoActiveWindow window;
    std::unique_ptr<ClipboardManager> manager;
};

// Intervals short enough for a test; the roads a case does not look at are kept out of the way.
SyncTimings quiet()
{
    SyncTimings timings;
    timings.pollInterval = 1h;
    timings.linkPollInterval = 1h;
    timings.backoffUnit = 20ms;
    timings.connectTimeout = 3s;
    return timings;
}

SyncTimings with(std::chrono::milliseconds poll, std::chrono::milliseconds linkPoll = 1h)
{
    SyncTimings timings = quiet();
    timings.pollInterval = poll;
    timings.linkPollInterval = linkPoll;
    return timings;
}

struct Applied {
    ClipboardEntry entry;
    QString via;
};

// Every entry a device applied, in order.
QList<Applied> appliedEntries(const QSignalSpy& spy)
{
    QList<Applied> applied;
    for (const QList<QVariant>& arguments : spy) {
        if (arguments.at(2).toBool()) applied.append({arguments.at(0).value<ClipboardEntry>(), arguments.at(1).toString()});
    }
    return applied;
}

} // namespace

Q_DECLARE_METATYPE(ClipboardEntry)
Q_DECLARE_METATYPE(std::chrono::milliseconds)

class TwoDevicesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<ClipboardEntry>();
        qRegisterMetaType<std::chrono::milliseconds>();
        // A fixed port, so that a restarted server is found at the same address.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const QString port = QString::number(probe.serverPort());
        probe.close();
        QVERIFY(m_server.start({QStringLiteral("--test-hooks"), QStringLiteral("--port"), port}));
        m_a = std::make_unique<Device>(QStringLiteral("Desk A"), m_server);
        m_b = std::make_unique<Device>(QStringLiteral("Laptop B"), m_server);
        QVERIFY(signIn(m_a->auth, m_email));
        QVERIFY(signIn(m_b->auth, m_email));
        QCOMPARE(m_a->auth.userId(), m_b->auth.userId());
    }

    void cleanup()
    {
        for (Device* device : {m_a.get(), m_b.get(), m_c.get()}) {
            if (device) device->manager.reset();
        }
    }

    void firstDeviceCreatesTheKeyAndTheSecondPairsByLink()
    {
        m_a->start(quiet());
        m_b->start(quiet());
        QVERIFY(m_a->manager->needsPairing());
        QCOMPARE(m_a->manager->statusMessage(), QStringLiteral("Signed in. Clipboard isn't linked yet."));

        QVERIFY(wait(m_a->manager->pairing().createSyncKey()));
        const QString key = keyOf(m_a->syncKeys);
        QVERIFY(!key.isEmpty());
        QVERIFY(wait(m_a->manager->pairing().createSyncKey())); // idempotent
        QCOMPARE(keyOf(m_a->syncKeys), key);
        QTRY_VERIFY(m_a->manager->isConnected());

        QCOMPARE(wait(m_b->manager->pairing().joinWithPairingLink(QStringLiteral(" \n "))).error(), PairingLinkError::empty);
        QCOMPARE(wait(m_b->manager->pairing().joinWithPairingLink(QStringLiteral("hello"))).error(), PairingLinkError::invalid);
        QVERIFY(keyOf(m_b->syncKeys).isEmpty());
        const auto stored = wait(m_a->syncKeys.load());
        const QString link = E2ECrypto::pairingURL((**stored).view())->toString();
        QVERIFY(wait(m_b->manager->pairing().joinWithPairingLink(QStringLiteral("  ") + link + QStringLiteral("\n"))));
        QCOMPARE(keyOf(m_b->syncKeys), key);
        QVERIFY(!m_b->manager->needsPairing());
        QTRY_VERIFY(m_b->manager->isConnected());
    }

    void textReachesTheOtherDevice_data()
    {
        QTest::addColumn<QString>("road");
        QTest::addColumn<QJsonObject>("hookBody");
        QTest::addColumn<QString>("via");
        // The row is stored a moment later, so that only the broadcast can be first.
        QTest::newRow("broadcast") << "fault"
                                   << QJsonObject{{"path", "/rest/v1/clipboard"}, {"count", 1}, {"delay_ms", 500}} << "broadcast";
        QTest::newRow("broadcasts dropped") << "drop-broadcasts" << QJsonObject{{"count", 1}} << "postgres";
        QTest::newRow("sockets dropped") << "drop-websockets" << QJsonObject() << "poll";
    }

    void textReachesTheOtherDevice()
    {
        QFETCH(QString, road);
        QFETCH(QJsonObject, hookBody);
        QFETCH(QString, via);
        const bool polling = via == QStringLiteral("poll");
        SyncTimings timings = with(polling ? 300ms : 1h);
        // Keep the realtime recovery out of the way, so that the poll is the road.
        if (polling) timings.backoffUnit = 1h;
        m_a->start(quiet());
        m_b->start(timings);
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        QSignalSpy appliedOnA(&m_a->manager->incoming(), &Incoming::entryHandled);
        QSignalSpy appliedOnB(&m_b->manager->incoming(), &Incoming::entryHandled);
        QSignalSpy sent(&m_a->manager->outgoing(), &Outgoing::entrySent);
        QSignalSpy sentByB(&m_b->manager->outgoing(), &Outgoing::entrySent);
        QVERIFY(hook(m_server, road, hookBody));
        if (polling) QTRY_VERIFY(!m_b->manager->isConnected());

        const QString text = QStringLiteral("copied on A by ") + QTest::currentDataTag();
        m_a->clipboard.copy(text);
        QTRY_COMPARE(sent.size(), 1);
        QVERIFY(sent.first().at(2).toBool()); // stored
        QTRY_COMPARE(m_b->clipboard.text(), text);
        QCOMPARE(m_b->history.items().first().text, text);
        QCOMPARE(m_b->manager->statusMessage(), QStringLiteral("Received from Desk A"));
        QCOMPARE(m_b->manager->lastEvent()->kind, ClipboardEventKind::received);
        QVERIFY(m_b->manager->syncingWith().contains(QStringLiteral("Desk A")));

        if (polling) {
            // Two more rounds of polling find the same row and leave it alone.
            QSignalSpy polls(&m_b->manager->connection(), &SyncConnection::pollFinished);
            QTRY_VERIFY(polls.size() >= 2);
        }
        const QList<Applied> applied = appliedEntries(appliedOnB);
        QCOMPARE(applied.size(), 1);
        QCOMPARE(applied.first().via, via);
        QCOMPARE(applied.first().entry.id, sent.first().at(0).value<ClipboardEntry>().id);
        // B's copy was not captured as a new one and sent back; A never applies its own entry.
        QCOMPARE(sentByB.size(), 0);
        QCOMPARE(appliedEntries(appliedOnA).size(), 0);
        QCOMPARE(m_a->clipboard.text(), text);
        QCOMPARE(m_a->manager->lastEvent()->kind, ClipboardEventKind::sent);
    }

    void rowsFromElsewhere_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("content"); // "sealed:" + text is sealed with the shared key
        QTest::addColumn<bool>("applied");
        QTest::addColumn<bool>("rejected");
        QTest::addColumn<QString>("clipboard"); // empty: unchanged
        QTest::addColumn<bool>("inHistory");
        QTest::addColumn<QString>("status");

        QTest::newRow("unsealed text") << "text/plain" << "plain words" << false << false << "" << false << "";
        QTest::newRow("one-time code") << "text/otp" << "sealed:493 201" << true << false << "493 201" << false
                                       << "Code 493 201 from Phone copied";
        QTest::newRow("sealed text") << "text/plain" << "sealed:from the phone" << true << false << "from the phone" << true
                                     << "Received from Phone app";
    }

    void rowsFromElsewhere()
    {
        QFETCH(QString, contentType);
        QFETCH(QString, content);
        QFETCH(bool, applied);
        QFETCH(QString, clipboard);
        QFETCH(bool, inHistory);
        QFETCH(QString, status);
        m_b->start(quiet());
        QTRY_VERIFY(m_b->manager->isConnected());
        QSignalSpy handled(&m_b->manager->incoming(), &Incoming::entryHandled);
        const QString clipboardBefore = m_b->clipboard.text();
        const qsizetype historyBefore = m_b->history.items().size();
        const QString statusBefore = m_b->manager->statusMessage();

        const auto key = wait(m_b->syncKeys.load());
        ClipboardEntry entry;
        entry.id = QUuid::createUuid();
        entry.user_id = m_b->auth.userId();
        entry.content = content.startsWith(QStringLiteral("sealed:")) ? *E2ECrypto::encrypt(content.mid(7), (**key).view()) : content;
        entry.content_type = contentType;
        entry.device_source = QStringLiteral("Phone app");
        if (contentType == QStringLiteral("text/otp")) entry.otp_sender = QStringLiteral("Phone");
        QVERIFY(wait(m_a->auth.client().rest().insert(QStringLiteral("clipboard"), entry.toJson())));

        QTRY_COMPARE(handled.size(), 1);
        QCOMPARE(handled.first().at(2).toBool(), applied);
        QTEST(m_b->manager->syncKeyRejected(), "rejected");
        QCOMPARE(m_b->clipboard.text(), clipboard.isEmpty() ? clipboardBefore : clipboard);
        QCOMPARE(m_b->clipboard.concealed(), contentType == QStringLiteral("text/otp"));
        QCOMPARE(m_b->history.items().size(), historyBefore + (inHistory ? 1 : 0));
        QCOMPARE(m_b->manager->statusMessage(), status.isEmpty() ? statusBefore : status);
        if (contentType == QStringLiteral("text/otp")) QCOMPARE(m_b->manager->lastEvent()->kind, ClipboardEventKind::otp);
    }

    void failedInsertsQueueAndFlush()
    {
        SyncTimings timings = quiet();
        timings.pendingInsertLimit = 3;
        m_a->start(timings);
        QTRY_VERIFY(m_a->manager->isConnected());
        Outgoing& outgoing = m_a->manager->outgoing();
        QVERIFY(fault(m_server, QStringLiteral("/rest/v1/clipboard"), 503, 0, 5));
        QList<QUuid> ids;
        for (int i = 0; i < 5; ++i) {
            ids.append(QUuid::createUuid());
            wait(outgoing.pushToServer(QStringLiteral("queued %1").arg(i), ids.last()));
        }
        QCOMPARE(m_a->manager->statusMessage(), QStringLiteral("Sent 🔒")); // the broadcast went out
        QList<QUuid> queued;
        for (const ClipboardEntry& entry : outgoing.pendingInserts()) queued.append(*entry.id);
        QCOMPARE(queued, ids.mid(2));

        // The first retry fails again and goes to the back; the others are stored.
        QVERIFY(fault(m_server, QStringLiteral("/rest/v1/clipboard"), 503, 0, 1));
        wait(outgoing.flushPendingInserts());
        QCOMPARE(outgoing.pendingInserts().size(), 1);
        QCOMPARE(*outgoing.pendingInserts().first().id, ids.at(2));
        wait(outgoing.flushPendingInserts());
        QVERIFY(!outgoing.hasPendingInserts());
        for (int i = 0; i < 5; ++i) QCOMPARE(rowExists(ids.at(i)), i >= 2);

        // An entry whose row is already stored counts as stored.
        QSignalSpy sent(&outgoing, &Outgoing::entrySent);
        const auto key = wait(m_a->syncKeys.load());
        ClipboardEntry again;
        again.id = ids.at(3);
        again.user_id = m_a->auth.userId();
        again.content = *E2ECrypto::encrypt(QStringLiteral("queued 3"), (**key).view());
        again.content_type = QStringLiteral("text/plain");
        again.device_source = m_a->name;
        wait(outgoing.pushEntry(again, QStringLiteral("Sent 🔒")));
        QCOMPARE(sent.size(), 1);
        QVERIFY(sent.first().at(2).toBool());
        QVERIFY(!outgoing.hasPendingInserts());
    }

    void recoversFromAServerRestartWithNothingLost()
    {
        m_a->start(quiet());
        m_b->start(quiet());
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        QSignalSpy scheduled(&m_b->manager->connection(), &SyncConnection::recoveryScheduled);
        QSignalSpy recovered(&m_a->manager->connection(), &SyncConnection::recoveryFinished);

        m_server.kill();
        QTRY_VERIFY(!m_b->manager->isConnected());
        const QString text = QStringLiteral("copied while the server was down");
        m_a->clipboard.copy(text);
        QTRY_VERIFY(m_a->manager->outgoing().hasPendingInserts());
        // Every attempt waits as long as the count of failed ones before it says, up to the cap.
        QTRY_VERIFY_WITH_TIMEOUT(m_b->manager->connection().recoveryFailures() >= 7, 20000);
        int highest = 0;
        for (const QList<QVariant>& arguments : scheduled) {
            const int failures = arguments.at(1).toInt();
            QCOMPARE(arguments.at(0).value<std::chrono::milliseconds>(), RecoveryBackoff::delay(failures).count() * 20ms);
            highest = std::max(highest, failures);
        }
        QVERIFY(highest >= 6);

        QVERIFY(m_server.restart());
        QTRY_VERIFY_WITH_TIMEOUT(m_a->manager->isConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_b->manager->isConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_a->manager->outgoing().hasPendingInserts(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(m_b->clipboard.text(), text, 20000);
        QCOMPARE(m_b->manager->connection().recoveryFailures(), 0);
        QVERIFY(!recovered.isEmpty());
    }

    void deviceListAndHeartbeat()
    {
        m_a->start(quiet());
        m_b->start(with(200ms));
        QTRY_VERIFY(m_b->manager->isConnected());
        const QString rowA = m_a->defaults.value(DeviceRegistry::rowIdKey).toString();
        const QString rowB = m_b->defaults.value(DeviceRegistry::rowIdKey).toString();
        QVERIFY(CanonicalUuid::isValid(rowA));
        QVERIFY(CanonicalUuid::isValid(rowB));
        QVERIFY(rowA != rowB);
        QCOMPARE(rowA, rowA.toUpper());
        QCOMPARE(m_a->defaults.value(DeviceRegistry::rowOwnerKey).toString(), m_a->auth.userId());

        wait(m_a->manager->devices().fetchConnectedDevices());
        QVERIFY(m_a->manager->deviceListLoaded());
        QCOMPARE(m_a->manager->connectedDevices(), QSet<QString>{m_b->name});

        // 301 seconds later the polling round refreshes B's row.
        m_b->now = m_b->now.addSecs(301);
        QTRY_COMPARE(deviceRow(rowB).value(QStringLiteral("last_seen")).toString().left(19),
                     m_b->now.toString(Qt::ISODate).left(19));
        QCOMPARE(m_b->defaults.value(DeviceRegistry::rowIdKey).toString(), rowB); // refreshed, not registered again
        QCOMPARE(deviceRow(rowB).value(QStringLiteral("platform")).toString(), QStringLiteral("linux"));
    }

    void linkRequestIsAllowedWithMatchingCodes()
    {
        m_c = std::make_unique<Device>(QStringLiteral("Tablet C"), m_server);
        QVERIFY(signIn(m_c->auth, m_email));
        m_a->start(with(1h, 150ms));
        m_c->start(with(1h, 150ms));
        QTRY_VERIFY(m_a->manager->isConnected());
        QVERIFY(m_c->manager->needsPairing());
        QTRY_VERIFY(m_c->manager->waitingForAllow());
        QCOMPARE(m_c->manager->statusMessage(), QStringLiteral("Waiting for another device to allow this computer"));
        const QString code = m_c->manager->waitingVerificationCode();
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{3} \\d{3}$")).match(code).hasMatch());

        QTRY_COMPARE(m_a->manager->linkRequests().size(), 1);
        const DeviceLinkRequest request = m_a->manager->linkRequests().first();
        QCOMPARE(request.name, m_c->name);
        QCOMPARE(m_a->manager->statusMessage(), QStringLiteral("Tablet C wants to sync — open Sync and tap Allow"));
        QCOMPARE(PairingFlows::verificationCode(request), code);

        wait(m_a->manager->pairing().allowLink(request));
        QCOMPARE(m_a->manager->statusMessage(), QStringLiteral("Allowed Tablet C"));
        QVERIFY(m_a->manager->linkRequests().isEmpty());
        QTRY_COMPARE(keyOf(m_c->syncKeys), keyOf(m_a->syncKeys));
        QTRY_VERIFY(m_c->manager->isConnected());
        QVERIFY(!m_c->manager->waitingForAllow());
        QVERIFY(!m_c->manager->needsPairing());
        const QJsonObject row = deviceRow(m_c->defaults.value(DeviceRegistry::rowIdKey).toString());
        QVERIFY(row.value(QStringLiteral("pair_public")).isNull());
        QVERIFY(row.value(QStringLiteral("pair_wrap")).isNull());

        m_a->clipboard.copy(QStringLiteral("for the tablet"));
        QTRY_COMPARE(m_c->clipboard.text(), QStringLiteral("for the tablet"));
        QVERIFY(m_c->manager->syncingWith().contains(m_a->name));
    }

    void linkOpenedFromOutsideDoesNotReplaceADifferentKey()
    {
        m_b->start(quiet());
        const QString before = keyOf(m_b->syncKeys);
        const QString other = E2ECrypto::pairingURL(E2ECrypto::generateSyncKey().view())->toString();
        const auto refused = wait(m_b->manager->pairing().applyPairingURL(other, PairingLinkSource::urlScheme));
        QVERIFY(!refused);
        QCOMPARE(refused.error().kind, PairingURLError::Kind::replaceNeedsConfirmation);
        QCOMPARE(keyOf(m_b->syncKeys), before);
        // The same key through the URL scheme is no replacement.
        const auto stored = wait(m_b->syncKeys.load());
        QVERIFY(wait(m_b->manager->pairing().applyPairingURL(E2ECrypto::pairingURL((**stored).view())->toString(),
                                                            PairingLinkSource::urlScheme)));
    }

    void differentKeyStopsSendingUntilLinkedAgain()
    {
        m_a->start(with(1h, 150ms));
        m_b->start(with(1h, 150ms));
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        QVERIFY(wait(m_b->syncKeys.save(E2ECrypto::generateSyncKey().view())));

        m_a->clipboard.copy(QStringLiteral("B cannot open this"));
        QTRY_VERIFY(m_b->manager->syncKeyRejected());
        QCOMPARE(m_b->manager->statusMessage(), QStringLiteral("Signed in. This computer has a different clipboard key."));
        QVERIFY(m_b->clipboard.text() != QStringLiteral("B cannot open this"));

        QSignalSpy sentByB(&m_b->manager->outgoing(), &Outgoing::entrySent);
        wait(m_b->manager->outgoing().pushToServer(QStringLiteral("not sent"), QUuid::createUuid()));
        QCOMPARE(sentByB.size(), 0);

        // Rejected, B asks to be linked again; A allows it and B syncs with A's key.
        QTRY_VERIFY(m_b->manager->waitingForAllow());
        QTRY_COMPARE(m_a->manager->linkRequests().size(), 1);
        QCOMPARE(PairingFlows::verificationCode(m_a->manager->linkRequests().first()), m_b->manager->waitingVerificationCode());
        wait(m_a->manager->pairing().allowLink(m_a->manager->linkRequests().first()));
        QTRY_COMPARE(keyOf(m_b->syncKeys), keyOf(m_a->syncKeys));
        QTRY_VERIFY(!m_b->manager->syncKeyRejected());
        QTRY_VERIFY(m_b->manager->isConnected());
        // The entry that did not open before is fetched again and opens now.
        QTRY_COMPARE(m_b->clipboard.text(), QStringLiteral("B cannot open this"));
        m_b->clipboard.copy(QStringLiteral("B sends again"));
        QTRY_COMPARE(m_a->clipboard.text(), QStringLiteral("B sends again"));
    }

    void resetPairingMakesANewKey()
    {
        m_a->start(quiet());
        m_b->start(quiet());
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        const QString before = keyOf(m_a->syncKeys);
        m_a->manager->pairing().resetPairing();
        QCOMPARE(m_a->manager->statusMessage(), QStringLiteral("Pairing reset"));
        QVERIFY(m_a->manager->syncingWith().isEmpty());
        QTRY_VERIFY(!keyOf(m_a->syncKeys).isEmpty() && keyOf(m_a->syncKeys) != before);
        QTRY_VERIFY(m_a->manager->isConnected());
        QVERIFY(!m_a->manager->needsPairing());

        m_b->clipboard.copy(QStringLiteral("sealed with the old key"));
        QTRY_VERIFY(m_a->manager->syncKeyRejected());
        QVERIFY(m_a->clipboard.text() != QStringLiteral("sealed with the old key"));
    }

    void turningSyncOffStopsEverything()
    {
        m_a->start(with(200ms));
        QTRY_VERIFY(m_a->manager->isConnected());
        QVERIFY(m_a->manager->isSyncEnabled());
        m_a->config.setSyncEnabled(false);
        QCOMPARE(m_a->manager->statusMessage(), QStringLiteral("Sync off"));
        QVERIFY(!m_a->manager->isSyncEnabled());
        QVERIFY(!m_a->manager->isConnected());
        QVERIFY(!m_a->manager->connection().hasRunningLoops());
        QSignalSpy sent(&m_a->manager->outgoing(), &Outgoing::entrySent);
        wait(m_a->manager->outgoing().pushToServer(QStringLiteral("stays here"), QUuid::createUuid()));
        QCOMPARE(sent.size(), 0);

        m_a->config.setSyncEnabled(true);
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_a->manager->connection().isPolling());
    }

    void accountDeletionCleansUp()
    {
        m_a->start(quiet());
        QTRY_VERIFY(m_a->manager->isConnected());
        QVERIFY(!m_a->defaults.value(DeviceRegistry::rowIdKey).toString().isEmpty());
        ClipboardManager& manager = *m_a->manager;
        const auto deleted = wait(m_a->auth.deleteAccount([&manager]() { manager.devices().handleAccountDeleted(); }));
        QVERIFY(deleted);
        QTRY_COMPARE(manager.statusMessage(), QStringLiteral("Account deleted"));
        QVERIFY(keyOf(m_a->syncKeys).isEmpty());
        QVERIFY(m_a->defaults.value(DeviceRegistry::rowIdKey).isUndefined());
        QVERIFY(manager.needsPairing());
        QVERIFY(!manager.isConnected());
        QVERIFY(manager.connectedDevices().isEmpty());
        QVERIFY(!manager.connection().hasRunningLoops());
    }

private:
    bool signIn(AuthService& auth, const QString& email)
    {
        if (!wait(auth.signInWithMagicLink(email))) return false;
        QNetworkAccessManager network;
        QNetworkRequest click{QUrl(m_server.lastLink(email))};
        click.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        std::unique_ptr<QNetworkReply> reply(network.get(click));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!finished.wait(10000) || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 303) return false;
        const auto handled = wait(auth.handleOpenURL(QUrl(QString::fromUtf8(reply->rawHeader("Location")))));
        return handled && *handled;
    }

    bool rowExists(const QUuid& id)
    {
        RestSelect query;
        query.filters = {{QStringLiteral("id"), QStringLiteral("eq"), CanonicalUuid::lowerCase(id)}};
        const auto rows = wait(m_a->auth.client().rest().select(QStringLiteral("clipboard"), query));
        return rows && rows->size() == 1;
    }

    QJsonObject deviceRow(const QString& id)
    {
        RestSelect query;
        query.filters = {{QStringLiteral("id"), QStringLiteral("eq"), id.toLower()}};
        const auto rows = wait(m_a->auth.client().rest().select(QStringLiteral("devices"), query));
        return rows && rows->size() == 1 ? rows->first().toObject() : QJsonObject();
    }

    TrovServerFixture m_server;
    const QString m_email = QStringLiteral("two.devices@example.test");
    std::unique_ptr<Device> m_a;
    std::unique_ptr<Device> m_b;
    std::unique_ptr<Device> m_c;
};

QTEST_GUILESS_MAIN(TwoDevicesTest)
#include "tst_twodevices.moc"
