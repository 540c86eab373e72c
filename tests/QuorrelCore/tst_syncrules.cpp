/*
 * Checks the rules that decide how sync behaves, as plain function calls without network or
 * windows: recovery of the connection, retry delays, what blocks a send, duplicate ids, linking
 * state, the status line and the device lists. Most tests come in pairs: a function ending in
 * _data fills a table, and Qt Test then runs the function of the same name once per row. QFETCH
 * reads a column by name, and QTEST compares a result with the column named in its second
 * argument. The rows matter mostly for precedence: when several conditions fail at once, they fix
 * which one is reported. Tests that need a whole SyncState start from syncing() and change just
 * the fields a row is about.
 */
#include "QuorrelCore/sync/Pairing.h"
#include "QuorrelCore/sync/RealtimeConnection.h"
#include "QuorrelCore/sync/RecentIdWindow.h"
#include "QuorrelCore/sync/SendGating.h"
#include "QuorrelCore/sync/SyncState.h"

#include <QtTest>

#include <functional>

// Qt Test stores table cells by metatype, so a type used in addColumn and QFETCH must be known to
// the metatype system. The declarations have to come before the first use of the type as a column,
// which is why they stand ahead of the test class.
Q_DECLARE_METATYPE(ClientConnection)
Q_DECLARE_METATYPE(ChannelConnection)
Q_DECLARE_METATYPE(RecoveryAction)
Q_DECLARE_METATYPE(SendKind)
Q_DECLARE_METATYPE(SendConditions)
Q_DECLARE_METATYPE(std::optional<SendBlockReason>)
Q_DECLARE_METATYPE(LinkingFlags)
Q_DECLARE_METATYPE(LinkingState)
Q_DECLARE_METATYPE(SyncState)
Q_DECLARE_METATYPE(StatusTone)
Q_DECLARE_METATYPE(StatusRank)

namespace {

// A syncing device, signed in, with its key, connected; rows change what they are about.
SyncState syncing(const std::function<void(SyncState&)>& change = {})
{
    SyncState state;
    state.syncEnabled = true;
    state.signedIn = true;
    state.pairing.key = KeyPresence::present;
    state.connection.phase = ConnectionState::Phase::live;
    // The three values are socket, channel and the missed-entry flag, in the order the snapshot
    // rows below use too. Together with the live phase they give the "Connected" line that the
    // last statusLine row expects of an unchanged state.
    state.connection.snapshot = {ClientConnection::connected, ChannelConnection::subscribed, false};
    // Runs last, so a row can overwrite any default set above. The test for emptiness is needed
    // because calling an empty std::function throws std::bad_function_call, and syncing() without
    // an argument passes one.
    if (change) change(state);
    return state;
}

// The scope defaults to sync, which is hidden while sync is off. A notice that has to show even
// then must be made with Scope::app, as the "app notice over sync off" row does.
SyncNotice notice(const QString& text, StatusTone tone = StatusTone::good,
                  SyncNotice::Scope scope = SyncNotice::Scope::sync)
{
    return {text, tone, scope};
}

} // namespace

// The class has no fields and no setup, so the tests share nothing and a single function or row
// can be run alone by name.
class SyncRulesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Three columns of input are followed by four expected results. The values streamed into a row
    // must match the addColumn calls in order and type, so a new column means touching every row.
    void snapshot_data()
    {
        QTest::addColumn<ClientConnection>("client");
        QTest::addColumn<ChannelConnection>("channel");
        QTest::addColumn<bool>("missed");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("indicator");
        QTest::addColumn<RecoveryAction>("recovery");
        QTest::addColumn<bool>("awaitUnsubscribe");

        using C = ClientConnection;
        using H = ChannelConnection;
        using R = RecoveryAction;
        const QString connectedText = QStringLiteral("Connected");
        const QString reconnecting = QStringLiteral("Reconnecting...");
        const QString disconnected = QStringLiteral("Disconnected");
        // With the socket down, recovery is reconnectSocket whatever the channel reports, since a
        // channel can't be rejoined without a socket. The channel still changes the text:
        // subscribing reads as "Reconnecting...", subscribed as "Disconnected".
        QTest::newRow("socket down, channel subscribed")
            << C::disconnected << H::subscribed << false << false << disconnected << R::reconnectSocket << false;
        QTest::newRow("socket down, channel joining")
            << C::disconnected << H::subscribing << false << false << reconnecting << R::reconnectSocket << false;
        // An attempt is already under way here, so no recovery is asked for. The next row shows
        // that a missed entry doesn't change this while the socket is still connecting.
        QTest::newRow("socket connecting")
            << C::connecting << H::subscribed << false << false << reconnecting << R::none << false;
        QTest::newRow("socket connecting, missed entry")
            << C::connecting << H::unsubscribed << true << false << reconnecting << R::none << false;
        // The socket is fine, so rejoining the channel is enough. The two rows after it are
        // transitions and ask for nothing, but they read differently: subscribing counts as
        // reconnecting, unsubscribing as disconnected.
        QTest::newRow("channel unsubscribed")
            << C::connected << H::unsubscribed << false << false << disconnected << R::resubscribeChannel << false;
        QTest::newRow("channel subscribing")
            << C::connected << H::subscribing << false << false << reconnecting << R::none << false;
        QTest::newRow("channel unsubscribing")
            << C::connected << H::unsubscribing << false << false << disconnected << R::none << false;
        // This is the one row that expects shouldAwaitUnsubscribe() to be true: socket up, channel
        // subscribed and nothing missed.
        QTest::newRow("subscribed") << C::connected << H::subscribed << false << true << connectedText << R::none
                                    << true;
        // A missed entry leaves the status at "Connected" but still asks for a new socket, so the
        // connected state and the need for recovery have to be judged separately. It also turns
        // off waiting for the unsubscribe.
        QTest::newRow("subscribed, missed entry")
            << C::connected << H::subscribed << true << true << connectedText << R::reconnectSocket << false;
    }

    void snapshot()
    {
        QFETCH(ClientConnection, client);
        QFETCH(ChannelConnection, channel);
        QFETCH(bool, missed);
        const RealtimeConnectionSnapshot snapshot{client, channel, missed};
        QTEST(snapshot.isSyncConnected(), "connected");
        QTEST(snapshot.indicatorStatus(), "indicator");
        QTEST(snapshot.recovery(), "recovery");
        QTEST(snapshot.shouldAwaitUnsubscribe(), "awaitUnsubscribe");
        // Equality has to cover the missed flag as well. The second check flips that flag alone,
        // so a comparison that looked at socket and channel only would fail it in every row.
        QCOMPARE(snapshot, (RealtimeConnectionSnapshot{client, channel, missed}));
        QVERIFY(snapshot != (RealtimeConnectionSnapshot{client, channel, !missed}));
    }

    // The names are compared as literal text, so renaming an enumerator without keeping its string
    // breaks this test.
    void recoveryActionNames()
    {
        QCOMPARE(recoveryActionName(RecoveryAction::resubscribeChannel), QStringLiteral("resubscribeChannel"));
        QCOMPARE(recoveryActionName(RecoveryAction::reconnectSocket), QStringLiteral("reconnectSocket"));
    }

    void backoff_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("seconds");
        // The delay doubles from one second and stops at 30. Four failures give 16 s; a fifth
        // would give 32 s and is cut to 30.
        const int expected[] = {1, 2, 4, 8, 16, 30, 30, 30};
        for (int failures = 0; failures < 8; ++failures)
            QTest::addRow("%d failures", failures) << failures << expected[failures];
        // Huge counts check that the limit applies before the doubling can overflow. Shifting 1
        // left by the failure count is undefined once the count reaches the width of the type, so
        // cutting the result afterwards would come too late.
        QTest::newRow("a very long run") << 1'000'000 << 30;
        QTest::newRow("int max") << std::numeric_limits<int>::max() << 30;
    }

    void backoff()
    {
        QFETCH(int, failures);
        // The column holds an int while a duration's count usually has a wider type, so the cast
        // makes both sides of the comparison the same type.
        QTEST(int(RecoveryBackoff::delay(failures).count()), "seconds");
    }

    // The rows pin the order of the checks: sync off, signed out, no key, signed out meanwhile,
    // key rejected, kind turned off. Most rows break two conditions at once, so swapping two
    // checks in firstFailure() shows up as a wrong reason.
    void sendGating_data()
    {
        QTest::addColumn<SendKind>("kind");
        QTest::addColumn<SendConditions>("conditions");
        QTest::addColumn<std::optional<SendBlockReason>>("reason");

        // Default-constructed conditions let a send through, as the first row expects. A new
        // member needs a default that doesn't block, or every row built from this value changes
        // its meaning.
        const SendConditions all;
        // Works on a copy, so a change made for one row can't leak into the next.
        auto with = [&](auto change) {
            SendConditions conditions = all;
            change(conditions);
            return conditions;
        };
        using R = SendBlockReason;
        // An empty optional means that nothing blocks the send. It is spelled with its full type
        // because std::nullopt has a type of its own and wouldn't match the column.
        QTest::newRow("everything holds") << SendKind::text << all << std::optional<R>();
        // The braces fill the members by position. A member inserted in the middle of
        // SendConditions would shift these values without a compile error if the types still fit.
        QTest::newRow("sync off wins over everything")
            << SendKind::text << SendConditions{false, false, false, false, true, false} << std::optional(R::syncOff);
        QTest::newRow("signed out before the key") << SendKind::text << with([](auto& c) {
            c.signedIn = false;
            c.keyStored = false;
        }) << std::optional(R::signedOut);
        QTest::newRow("no key") << SendKind::text << with([](auto& c) {
            c.keyStored = false;
            c.keyRejected = true;
        }) << std::optional(R::unpaired);
        // stillSignedIn is separate from signedIn: the account can go away between the first check
        // and the moment the key is loaded. Both give the same reason, and this one is reported
        // ahead of a rejected key.
        QTest::newRow("signed out while loading the key") << SendKind::image << with([](auto& c) {
            c.stillSignedIn = false;
            c.keyRejected = true;
        }) << std::optional(R::signedOut);
        QTest::newRow("key rejected before kind") << SendKind::text << with([](auto& c) {
            c.keyRejected = true;
            c.kindEnabled = false;
        }) << std::optional(R::keyRejected);
        // One flag, kindEnabled, leads to two reasons, and the kind of content picks between them.
        // Text gives textOff, while images and files both give imagesOff, as the next two rows
        // show.
        QTest::newRow("text off") << SendKind::text << with([](auto& c) { c.kindEnabled = false; })
                                  << std::optional(R::textOff);
        QTest::newRow("images off for an image")
            << SendKind::image << with([](auto& c) { c.kindEnabled = false; }) << std::optional(R::imagesOff);
        QTest::newRow("images off for a file")
            << SendKind::file << with([](auto& c) { c.kindEnabled = false; }) << std::optional(R::imagesOff);
    }

    void sendGating()
    {
        QFETCH(SendKind, kind);
        QFETCH(SendConditions, conditions);
        QTEST(SendGating::firstFailure(kind, conditions), "reason");
    }

    // These strings are matched exactly. Comparing them as one list makes a failure report the
    // index of the first name that differs.
    void sendGatingNames()
    {
        const QStringList names{
            sendBlockReasonName(SendBlockReason::syncOff),  sendBlockReasonName(SendBlockReason::signedOut),
            sendBlockReasonName(SendBlockReason::unpaired), sendBlockReasonName(SendBlockReason::keyRejected),
            sendBlockReasonName(SendBlockReason::textOff),  sendBlockReasonName(SendBlockReason::imagesOff)};
        QCOMPARE(names, (QStringList{"sync_off", "signed_out", "unpaired", "key_rejected", "text_off", "images_off"}));
        QCOMPARE(sendKindName(SendKind::file), QStringLiteral("file"));
    }

    // alreadySynced() asks and records in one call: the first call for an id returns false and
    // stores it, the next returns true. An entry without an id is not recorded, so it can't be
    // recognised as a duplicate.
    void recentIdWindow()
    {
        RecentIdWindow window;
        QVERIFY(!window.alreadySynced(std::nullopt));
        QVERIFY(!window.alreadySynced(std::nullopt)); // an entry without id passes every time
        QVERIFY(window.ids().isEmpty());

        QList<QUuid> ids;
        // The default window holds 50 ids, so 51 is the smallest number that pushes one out.
        for (int i = 0; i < 51; ++i) ids.append(QUuid::createUuid());
        for (const QUuid& id : ids) QVERIFY(!window.alreadySynced(id));
        // Asking again for the newest id finds it and adds no second entry, so the size stays at
        // 50 and the id stays in front. The list runs from newest to oldest.
        QVERIFY(window.alreadySynced(ids.last()));
        QCOMPARE(window.ids().size(), 50);
        QCOMPARE(window.ids().first(), ids.last());
        QVERIFY(!window.contains(ids.first())); // the 51st id pushed the oldest out
        // Once pushed out, an id counts as new and is recorded again. After the loop the window
        // holds ids 50 down to 1, so putting id 0 back drops id 1. contains() is used around this
        // call because it looks without recording.
        QVERIFY(!window.alreadySynced(ids.first()));
        QVERIFY(!window.contains(ids.at(1)));
    }

    void recentIdWindowSeed()
    {
        RecentIdWindow window(3);
        const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid(), d = QUuid::createUuid();
        QVERIFY(!window.alreadySynced(a));
        // Seeding puts unknown ids in front one after the other and leaves known ones where they
        // are. Starting from a, the list becomes b, a; then a is skipped; then c gives c, b, a.
        // Had a been moved to the front, the result would be c, a, b.
        window.seed({b, a, c});
        QCOMPARE(window.ids(), (QList<QUuid>{c, b, a}));
        // The window holds three ids, so seeding a fourth drops a, the oldest, just as recording
        // one would.
        window.seed({d});
        QCOMPARE(window.ids(), (QList<QUuid>{d, c, b}));
        window.clear();
        QVERIFY(!window.alreadySynced(d));
    }

    // The four flags are, in order: signed in, key stored, key rejected, link request published.
    // Being signed out wins over the rest, and a published request counts only while a key is
    // missing or rejected.
    void linkingState_data()
    {
        QTest::addColumn<LinkingFlags>("flags");
        QTest::addColumn<LinkingState>("state");
        QTest::newRow("signed out") << LinkingFlags{false, true, false, false} << LinkingState::signedOut;
        QTest::newRow("no key") << LinkingFlags{true, false, false, false} << LinkingState::notLinked;
        QTest::newRow("no key, request published")
            << LinkingFlags{true, false, false, true} << LinkingState::waitingForAllow;
        QTest::newRow("rejected, request published")
            << LinkingFlags{true, true, true, true} << LinkingState::waitingForAllow;
        QTest::newRow("linked") << LinkingFlags{true, true, false, false} << LinkingState::linked;
        QTest::newRow("linked ignores a stale wait") << LinkingFlags{true, true, false, true} << LinkingState::linked;
        QTest::newRow("rejected") << LinkingFlags{true, true, true, false} << LinkingState::rejected;
    }

    void linkingState()
    {
        QFETCH(LinkingFlags, flags);
        QTEST(Pairing::linkingState(flags), "state");
        // A key is needed when none is stored or the stored one was rejected. Checking this on
        // every row shows that neither the sign-in nor a published request plays a part in it.
        QCOMPARE(Pairing::needsKey(flags.keyStored, flags.keyRejected), !flags.keyStored || flags.keyRejected);
    }

    // The rows fix what wins when several lines could show: an app notice comes before "Sync off",
    // then signed out, then the linking state, then a sync notice, and last the connection. Tone
    // and rank are checked along with the text because several texts share them.
    void statusLine_data()
    {
        QTest::addColumn<SyncState>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<StatusTone>("tone");
        QTest::addColumn<StatusRank>("rank");
        using T = StatusTone;
        using R = StatusRank;
        using P = ConnectionState::Phase;
        const QString notLinked = QStringLiteral("Signed in. Clipboard isn't linked yet.");
        const QString waiting = QStringLiteral("Waiting for another device to allow this computer");
        const QString rejected = QStringLiteral("Signed in. This computer has a different clipboard key.");
        // Used both in rows where the notice must lose, such as sync off or a missing key, and in
        // the row where it must show over "Connected".
        const auto received = notice(QStringLiteral("Received from Desk A"));

        QTest::newRow("sync off over everything") << syncing([&](SyncState& s) {
            s.syncEnabled = false;
            s.signedIn = false;
            s.notice = received;
        }) << QStringLiteral("Sync off") << T::neutral
                                                  << R::off;
        QTest::newRow("signed out") << syncing([](SyncState& s) {
            s.signedIn = false;
            s.pairing.key = KeyPresence::absent;
        }) << QStringLiteral("Sign in to sync")
                                    << T::neutral << R::signedOut;
        // Until the key has been read, the state must not claim that the clipboard isn't linked.
        // An unknown key therefore reads as starting up, while the next two rows treat an absent
        // and an unreadable key alike.
        QTest::newRow("key not read yet") << syncing([](SyncState& s) {
            s.pairing.key = KeyPresence::unknown;
            s.connection = {};
        }) << QStringLiteral("Starting...")
                                          << T::bad << R::disconnected;
        QTest::newRow("no key") << syncing([&](SyncState& s) {
            s.pairing.key = KeyPresence::absent;
            s.notice = received;
        }) << notLinked << T::warning
                                << R::notLinked;
        QTest::newRow("key unreadable") << syncing([](SyncState& s) { s.pairing.key = KeyPresence::unreadable; })
                                        << notLinked << T::warning << R::notLinked;
        QTest::newRow("waiting for allow") << syncing([](SyncState& s) {
            s.pairing.key = KeyPresence::absent;
            s.pairing.waitingForAllow = true;
        }) << waiting << T::warning << R::waiting;
        // Waiting wins over rejected: once a request is out, the user's next step is on the other
        // device. The same text and rank come up for a missing key.
        QTest::newRow("rejected key, waiting") << syncing([](SyncState& s) {
            s.pairing.keyRejected = true;
            s.pairing.waitingForAllow = true;
        }) << waiting << T::warning << R::waiting;
        QTest::newRow("rejected key over a notice") << syncing([&](SyncState& s) {
            s.pairing.keyRejected = true;
            s.notice = received;
        }) << rejected << T::warning << R::rejected;
        // The snapshot still says connected and subscribed, so this row shows that the phase is
        // looked at first. During the first subscribe the text is "Connecting..."; a socket that
        // drops in the live phase gives "Reconnecting..." instead.
        QTest::newRow("first subscribe") << syncing([](SyncState& s) { s.connection.phase = P::connecting; })
                                         << QStringLiteral("Connecting...") << T::bad << R::disconnected;
        QTest::newRow("socket connecting")
            << syncing([](SyncState& s) { s.connection.snapshot.client = ClientConnection::connecting; })
            << QStringLiteral("Reconnecting...") << T::bad << R::disconnected;
        QTest::newRow("channel closed") << syncing(
            [](SyncState& s) { s.connection.snapshot.channel = ChannelConnection::unsubscribed; })
                                        << QStringLiteral("Disconnected") << T::bad << R::disconnected;
        QTest::newRow("torn down") << syncing([](SyncState& s) {
            s.connection = {P::stopped, {}, std::nullopt};
        }) << QStringLiteral("Disconnected")
                                   << T::bad << R::disconnected;
        // The outcome of a send says more than the bare "Disconnected", so a sync notice covers
        // the connection line even while the connection is stopped.
        QTest::newRow("notice over disconnected") << syncing([](SyncState& s) {
            s.connection.phase = P::stopped;
            s.notice = notice(QStringLiteral("Pending (will retry)"), T::warning);
        }) << QStringLiteral("Pending (will retry)")
                                                  << T::warning << R::notice;
        QTest::newRow("notice over connected") << syncing([&](SyncState& s) { s.notice = received; })
                                               << QStringLiteral("Received from Desk A") << T::good << R::notice;
        // The scope is what lets this notice through. The first row has a notice of sync scope in
        // the same situation and still expects "Sync off".
        QTest::newRow("app notice over sync off") << syncing([](SyncState& s) {
            s.syncEnabled = false;
            s.notice = notice(QStringLiteral("History cleared"), T::neutral, SyncNotice::Scope::app);
        }) << QStringLiteral("History cleared") << T::neutral
                                                  << R::notice;
        QTest::newRow("connected") << syncing() << QStringLiteral("Connected") << T::good << R::connected;
    }

    void statusLine()
    {
        QFETCH(SyncState, state);
        const StatusLine line = SyncStatus::statusLine(state);
        QTEST(line.text, "text");
        QTEST(line.tone, "tone");
        QTEST(line.rank, "rank");
        // baseLine() gives the line that would show without a notice. It may outrank the shown
        // line only when a notice covers it, and the comparison relies on the order in which
        // StatusRank lists its values.
        QVERIFY(SyncStatus::baseLine(state).rank <= line.rank || line.rank == StatusRank::notice);
    }

    // settled() takes the state before and after a change and drops the notice once the line
    // beneath it is different. Changes that leave that line alone, such as a new device or a
    // scheduled retry, must keep the notice, or it would vanish before it could be read.
    void noticeStaysUntilTheLineBelowMoves()
    {
        const SyncState shown = syncing([](SyncState& s) { s.notice = notice(QStringLiteral("Sent 🔒")); });
        SyncState devices = shown;
        devices.devices.syncingWith.insert(QStringLiteral("Laptop B"));
        QCOMPARE(SyncStatus::settled(shown, devices).notice, shown.notice);
        SyncState retry = shown;
        retry.connection.retry = ConnectionState::Retry{std::chrono::seconds(2), 1, QStringLiteral("socket down"), {}};
        QCOMPARE(SyncStatus::settled(shown, retry).notice, shown.notice);

        SyncState dropped = shown;
        // The line below moves from "Connected" to "Reconnecting...", so the old notice no longer
        // fits and is removed.
        dropped.connection.snapshot.client = ClientConnection::connecting;
        QVERIFY(!SyncStatus::settled(shown, dropped).notice);
        // The connection and the notice change in the same step here. The new notice must survive,
        // since it was posted along with the change and has not been shown yet.
        SyncState posted = dropped;
        posted.notice = notice(QStringLiteral("Pending (will retry)"), StatusTone::warning);
        QCOMPARE(SyncStatus::settled(shown, posted).notice, posted.notice);
    }

    void deviceLists_data()
    {
        QTest::addColumn<SyncState>("state");
        QTest::addColumn<QStringList>("linked");
        QTest::addColumn<QStringList>("signedInOnly");
        // All rows share the same devices: Laptop and Phone are syncing, Zed and Tablet are
        // unlinked, Tablet also has a request pending, and nothing more is known about desk. The
        // rows differ in the key alone. The inner lambda may capture by reference because
        // syncing() calls it before returning.
        const auto withDevices = [](KeyPresence key, bool rejected) {
            return syncing([&](SyncState& s) {
                s.pairing.key = key;
                s.pairing.keyRejected = rejected;
                s.pairing.linkRequests = {{QUuid::createUuid(), QStringLiteral("Tablet"), QStringLiteral("k")}};
                s.devices.signedIn = {"Tablet", "Laptop", "desk", "Phone", "Zed"};
                s.devices.syncingWith = {"Laptop", "Phone"};
                s.devices.unlinked = {"Zed", "Tablet"};
            });
        };
        // With a working key, a device not known to be unlinked counts as linked, which brings in
        // desk. Tablet is in neither list because its pending request is shown apart. Names sort
        // by character code, so "desk" comes after the capitalised ones.
        QTest::newRow("linked: pending and unlinked ones apart")
            << withDevices(KeyPresence::present, false) << QStringList{"Laptop", "Phone", "desk"} << QStringList{"Zed"};
        // Without a usable key there is no ground to assume that desk is linked, so it moves to
        // the other list, and so does Tablet in spite of its request. A rejected key gives the
        // same lists as no key.
        QTest::newRow("no key: only proven ones are linked")
            << withDevices(KeyPresence::absent, false) << QStringList{"Laptop", "Phone"}
            << QStringList{"Tablet", "Zed", "desk"};
        QTest::newRow("rejected key") << withDevices(KeyPresence::present, true) << QStringList{"Laptop", "Phone"}
                                      << QStringList{"Tablet", "Zed", "desk"};
    }

    void deviceLists()
    {
        QFETCH(SyncState, state);
        QTEST(SyncStatus::linkedDevices(state), "linked");
        QTEST(SyncStatus::signedInOnlyDevices(state), "signedInOnly");
    }

    void linkRequests()
    {
        const QUuid own = QUuid::createUuid(), other = QUuid::createUuid(), quiet = QUuid::createUuid(),
                    third = QUuid::createUuid();
        // Two of the four rows must drop out: this device's own, and the one without a public key,
        // which has nothing to approve. The others keep their order.
        const QList<DeviceLinkRow> rows{{own, "Mine", "own-key", {}},
                                        {other, "Laptop", "laptop-key", {}},
                                        {quiet, "Desk", {}, "wrapped"},
                                        {third, "Tablet", "tablet-key", {}}};
        const QList<DeviceLinkRequest> expected{{other, "Laptop", "laptop-key"}, {third, "Tablet", "tablet-key"}};
        QCOMPARE(Pairing::linkRequests(rows, own), expected);
        QCOMPARE(Pairing::wantsToSyncStatus("Laptop"),
                 QStringLiteral("Laptop wants to sync — open Sync and tap Allow"));
    }

    // The expected codes are fixed values, so a change in how the key is hashed or reduced to six
    // digits fails here. A code is only useful if both sides arrive at the same digits.
    void verificationCode_data()
    {
        QTest::addColumn<QString>("publicKey");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("display");
        // Leading digits of SHA-256 as a big-endian number, computed independently.
        QTest::newRow("zero key") << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
                                  << "368144"
                                  << "368 144";
        QTest::newRow("random key") << "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr6HTPyzT8SVSA="
                                    << "254126"
                                    << "254 126";
        QTest::newRow("empty text") << ""
                                    << "102987"
                                    << "102 987";
    }

    void verificationCode()
    {
        QFETCH(QString, publicKey);
        QFETCH(QString, code);
        QCOMPARE(Pairing::verificationCode(publicKey), code);
        // The split into two groups of three is tested on the code from the table, not on the
        // computed one, so a fault in the hash can't hide or cause a fault here.
        QTEST(Pairing::displayVerificationCode(code), "display");
    }
};

QTEST_GUILESS_MAIN(SyncRulesTest)
#include "tst_syncrules.moc"
