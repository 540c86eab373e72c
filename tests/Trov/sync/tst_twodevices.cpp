/*
 * Runs complete sync devices against a local server and checks what one device does when another
 * copies text, images or files, pairs, loses the server, changes its key or deletes its account. A
 * case starts the managers it needs, attaches signal spies, causes one change through a clipboard,
 * a server hook or a hand-made entry, and waits for the other side's signals before it compares
 * clipboard, history, notice and diagnostic events. Devices A and B, their sign-ins, stored keys
 * and histories outlive the single case, so the order of the cases matters: the first leaves both
 * with a shared key, and the last deletes the account.
 */
#include "AccountTestSupport.h"
#include "SyncDevice.h"

#include "account/AuthService.h"
#include "backend/RealtimeClient.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "platform/ActiveWindow.h"
#include "platform/Clipboard.h"
#include "settings/Config.h"
#include "settings/UserDefaults.h"
#include "diag/DiagLog.h"
#include "sync/DeviceRegistry.h"
#include "sync/Incoming.h"
#include "sync/Outgoing.h"
#include "sync/PairingFlows.h"
#include "sync/SyncConnection.h"

#include "QuorrelCore/SyncKeyStoring.h"
#include "QuorrelCore/sync/RealtimeConnection.h"
#include "TrovCore/AttachmentCrypto.h"
#include "TrovCore/E2ECrypto.h"

#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QMutex>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace BackendTestSupport;
using namespace std::chrono_literals;

namespace {

// The latest notice of the manager's state, empty when none is fresh.
QString noticeOf(const ClipboardManager& manager)
{
    // The text is copied out of the optional, so a case can keep it and compare it after the
    // manager has moved on.
    return manager.state().notice ? manager.state().notice->text : QString();
}

LinkingState linkingOf(const ClipboardManager& manager) { return SyncStatus::linkingState(manager.state()); }

// The stored key as Base64 text, so that two devices' keys can be compared and printed. A failed
// load and a store without a key both give an empty string, so a case that compares two keys first
// has to know that one of them is not empty.
QString keyOf(SyncKeyStoring& store)
{
    const auto stored = wait(store.load());
    // Two layers: the outer one tells whether the load worked, the inner one whether a key was
    // there. Both are checked before the double dereference below.
    if (!stored || !stored->has_value()) return {};
    return QString::fromLatin1((*stored)->view().toByteArray().toBase64());
}

// A device whose clock a test sets.
struct Device : SyncDevice {
    Device(const QString& deviceName, const TrovServerFixture& server)
        : SyncDevice(deviceName, server)
    {
        // The lambda captures this object's address, so a Device has to stay where it was built.
        // The fixture holds its devices by pointer for that reason, and the spare one is a plain
        // local.
        clock = [this] { return now; };
    }

    // Stands still until a case moves it, so time-based work such as the heartbeat becomes due by
    // an assignment and not by waiting.
    QDateTime now = QDateTime::currentDateTimeUtc();
};

// Intervals short enough for a test; the roads a case does not look at are kept out of the way.
SyncTimings quiet()
{
    SyncTimings timings;
    // An hour is far beyond the length of a case, so whatever arrives under these timings did not
    // wait for a periodic poll.
    timings.pollInterval = 1h;
    timings.linkPollInterval = 1h;
    // The unit that the back-off count is multiplied by: a count of 4 means a wait of 80 ms. The
    // restart case checks this product for each scheduled attempt.
    timings.backoffUnit = 20ms;
    timings.connectTimeout = 3s;
    return timings;
}

// Sets the two poll intervals separately: with(300ms) polls for rows and leaves link requests at
// an hour, while with(1h, 150ms) does the reverse.
SyncTimings with(std::chrono::milliseconds poll, std::chrono::milliseconds linkPoll = 1h)
{
    SyncTimings timings = quiet();
    timings.pollInterval = poll;
    timings.linkPollInterval = linkPoll;
    return timings;
}

// The diagnostic events the engine mirrors to the log, as "[level] name item=… key=value …".
QMutex eventsLock;
// Guarded by eventsLock, because a message handler runs on whichever thread logs. The list grows
// over the whole run and is not emptied between cases, so a reader has to filter it by item id.
QStringList mirroredEvents;
// The handler that was in place before the run, stored by initTestCase. Messages are passed on to
// it, so collecting events takes nothing away from the normal test output.
QtMessageHandler otherMessages = nullptr;

void collectEvents(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // A message context may carry no category at all, hence the null test before the comparison.
    if (context.category && qstrcmp(context.category, "quorrel.diag") == 0) {
        // The lock ends with this block, before the message is passed on. The mutex is not
        // recursive, so a message logged by the next handler while it was held would block the
        // thread on itself.
        QMutexLocker lock(&eventsLock);
        mirroredEvents.append(message);
    }
    otherMessages(type, context, message);
}

// The events recorded for one item so far.
QStringList eventsOf(const QUuid& item)
{
    // Gives the engine up to ten seconds to work off events recorded just before the call. This
    // has to happen before the lock is taken, since collectEvents needs the same lock to append
    // them.
    DiagLog::engine().waitUntilProcessed(10s);
    // The leading space makes this match a whole field name and not the tail of a longer one.
    // Braces are dropped and letters lowered because the comparison is plain text and the log
    // writes ids that way.
    const QString marker = QStringLiteral(" item=") + item.toString(QUuid::WithoutBraces).toLower();
    QMutexLocker lock(&eventsLock);
    QStringList found;
    for (const QString& event : std::as_const(mirroredEvents)) {
        if (event.contains(marker)) found.append(event);
    }
    return found;
}

// True when one of `events` is `name` with every one of the `fields` ("stage=seal").
bool hasEvent(const QStringList& events, const QString& name, const QStringList& fields = {})
{
    return std::any_of(events.begin(), events.end(), [&](const QString& event) {
        // Word 0 is the level, word 1 the name, the rest are fields. In "[x] file.recv.failed
        // stage=http status=400" the name is file.recv.failed with two fields. Fields are compared
        // as whole words, so "stage=url" does not match "stage=url_validation". value(1) gives an
        // empty string for a line of one word instead of reading past the end.
        const QStringList words = event.split(u' ');
        return words.value(1) == name
            && std::all_of(fields.begin(), fields.end(), [&](const QString& field) { return words.contains(field); });
    });
}

// PNG loses nothing, so the receiving side can be compared with the source picture pixel by pixel.
QByteArray pngOf(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// A picture whose every pixel differs from its neighbours.
QImage pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    // Alpha runs from 192 to 255, so a transfer that dropped transparency would show up in the
    // comparison. Pixel (1, 2), for example, gets red 7, green 26, blue 3 and alpha 254.
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 7 % 256, y * 13 % 256, (x ^ y) % 256, 255 - x % 64));
    }
    return image;
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // bounded(256) excludes its upper end and so yields 0 to 255. The array starts uninitialized,
    // which is fine only because this loop writes each byte.
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QStringList filesIn(const QString& folder)
{
    // Hidden files are listed too, so a leftover with a leading dot would also break a comparison.
    // Sorting by name makes the list comparable as a whole.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// One applied entry with the road it came by, as reported in the signal: "broadcast", "postgres"
// or "poll".
struct Applied {
    ClipboardEntry entry;
    QString via;
};

// Every entry a device applied, in order.
QList<Applied> appliedEntries(const QSignalSpy& spy)
{
    // entryHandled carries the entry, the road and whether the entry was applied, in that order.
    // Entries that were seen and refused or skipped have false in the third place and are left out
    // here.
    QList<Applied> applied;
    for (const QList<QVariant>& arguments : spy) {
        if (arguments.at(2).toBool())
            applied.append({arguments.at(0).value<ClipboardEntry>(), arguments.at(1).toString()});
    }
    return applied;
}

} // namespace

// The signal spies keep arguments as QVariant, and value<T>() takes them out again. Both need
// these types to be known to the meta-type system.
Q_DECLARE_METATYPE(ClipboardEntry)
Q_DECLARE_METATYPE(std::chrono::milliseconds)

class TwoDevicesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Installed before the devices are created, so that their events are collected from the
        // start.
        otherMessages = qInstallMessageHandler(collectEvents);
        qRegisterMetaType<ClipboardEntry>();
        qRegisterMetaType<std::chrono::milliseconds>();
        // A fixed port, so that a restarted server is found at the same address.
        QTcpServer probe;
        // Port 0 lets the system pick a free port. Its number is read from the probe and then
        // handed to the server, which keeps it across kill() and restart().
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const QString port = QString::number(probe.serverPort());
        // The probe has to let go of the port first, otherwise the server could not bind it.
        probe.close();
        // Room for an object one byte past the largest sealed attachment.
        QVERIFY(m_server.start({QStringLiteral("--test-hooks"), QStringLiteral("--port"), port,
                                QStringLiteral("--upload-limit"),
                                QString::number(AttachmentCrypto::maximumSealedSize + 1)}));
        m_a = std::make_unique<Device>(QStringLiteral("Desk A"), m_server);
        m_b = std::make_unique<Device>(QStringLiteral("Laptop B"), m_server);
        QVERIFY(signIn(m_a->auth, m_email));
        QVERIFY(signIn(m_b->auth, m_email));
        // Both used the same email address and must end up in one account. The other cases build
        // on this: rows, attachment folders and link requests belong to a user id.
        QCOMPARE(m_a->auth.userId(), m_b->auth.userId());
    }

    // Runs before each data row as well, so a row starts with an empty download folder and can
    // check the exact list of files. Replacing the pointer also deletes the folder of the row
    // before.
    void init()
    {
        m_downloads = std::make_unique<QTemporaryDir>();
        // Points the downloads location of this process at the temporary folder, which keeps
        // received files out of the real one.
        qputenv("XDG_DOWNLOAD_DIR", m_downloads->path().toLocal8Bit());
    }

    // Ends the managers but keeps the devices, so sign-in, stored key, defaults, clipboard and
    // history carry over to the next start(). Cases therefore take a "before" value of whatever
    // they compare. The third device is null until its own case has run.
    void cleanup()
    {
        for (Device* device : {m_a.get(), m_b.get(), m_c.get()}) {
            if (device) device->manager.reset();
        }
    }

    // Has to run first: it begins with two devices that have no key and leaves the same key in
    // both stores, which the cases after it take for granted.
    void firstDeviceCreatesTheKeyAndTheSecondPairsByLink()
    {
        m_a->start(quiet());
        m_b->start(quiet());
        QVERIFY(m_a->manager->needsPairing());
        QCOMPARE(linkingOf(*m_a->manager), LinkingState::notLinked);
        QCOMPARE(m_a->manager->statusLine().rank, StatusRank::notLinked);

        QVERIFY(wait(m_a->manager->createKey()));
        const QString key = keyOf(m_a->syncKeys);
        QVERIFY(!key.isEmpty());
        QVERIFY(wait(m_a->manager->createKey())); // idempotent
        // A second key here would cut off each device already paired with the first one, so the
        // call must leave the stored key as it was.
        QCOMPARE(keyOf(m_a->syncKeys), key);
        QTRY_VERIFY(m_a->manager->isConnected());

        // Blanks alone count as no input, while other text that is not a pairing link counts as a
        // wrong one. The check after these two calls shows that neither wrote a key.
        QCOMPARE(wait(m_b->manager->joinWithLink(QStringLiteral(" \n "))).error(), PairingLinkError::empty);
        QCOMPARE(wait(m_b->manager->joinWithLink(QStringLiteral("hello"))).error(), PairingLinkError::invalid);
        QVERIFY(keyOf(m_b->syncKeys).isEmpty());
        const auto stored = wait(m_a->syncKeys.load());
        // The link carries the key itself, which is why B can join with nothing but this text.
        const QString link = E2ECrypto::pairingURL((**stored).view())->toString();
        // The blanks and the line break imitate pasted text, and joining has to look past them.
        QVERIFY(wait(m_b->manager->joinWithLink(QStringLiteral("  ") + link + QStringLiteral("\n"))));
        QCOMPARE(keyOf(m_b->syncKeys), key);
        QVERIFY(!m_b->manager->needsPairing());
        QTRY_VERIFY(m_b->manager->isConnected());
    }

    void textReachesTheOtherDevice_data()
    {
        // The road names a test hook of the server, hookBody is what the hook is given, and via is
        // the road that B must then report for the entry.
        QTest::addColumn<QString>("road");
        QTest::addColumn<QJsonObject>("hookBody");
        QTest::addColumn<QString>("via");
        // The row is stored a moment later, so that only the broadcast can be first.
        QTest::newRow("broadcast") << "fault"
                                   << QJsonObject{{"path", "/rest/v1/clipboard"}, {"count", 1}, {"delay_ms", 500}}
                                   << "broadcast";
        // With the one broadcast swallowed, the change message for the stored row is the next to
        // arrive.
        QTest::newRow("broadcasts dropped") << "drop-broadcasts" << QJsonObject{{"count", 1}} << "postgres";
        // Without a socket neither realtime message can come in, which leaves polling the table.
        QTest::newRow("sockets dropped") << "drop-websockets" << QJsonObject() << "poll";
    }

    void textReachesTheOtherDevice()
    {
        QFETCH(QString, road);
        QFETCH(QJsonObject, hookBody);
        QFETCH(QString, via);
        const bool polling = via == QStringLiteral("poll");
        // Polling is fast only in the row that is about it. In the other two it would compete with
        // the realtime roads and could change the reported one.
        SyncTimings timings = with(polling ? 300ms : 1h);
        // Keep the realtime recovery out of the way, so that the poll is the road.
        if (polling) timings.backoffUnit = 1h;
        m_a->start(quiet());
        m_b->start(timings);
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        // The spies are attached after both devices are connected and before anything is copied,
        // so they count this copy and nothing that happened while connecting.
        QSignalSpy appliedOnA(&m_a->manager->incoming(), &Incoming::entryHandled);
        QSignalSpy appliedOnB(&m_b->manager->incoming(), &Incoming::entryHandled);
        QSignalSpy sent(&m_a->manager->outgoing(), &Outgoing::entrySent);
        QSignalSpy sentByB(&m_b->manager->outgoing(), &Outgoing::entrySent);
        // Set up only now, because the drop and fault counts are small and the traffic of
        // connecting could otherwise use them up.
        QVERIFY(hook(m_server, road, hookBody));
        // The loss has to be noticed before the copy. With the socket still up, the text could
        // arrive by broadcast and the poll would prove nothing.
        if (polling) QTRY_VERIFY(!m_b->manager->isConnected());

        const QString text = QStringLiteral("copied on A by ") + QTest::currentDataTag();
        m_a->clipboard.copy(text);
        QTRY_COMPARE(sent.size(), 1);
        QVERIFY(sent.first().at(2).toBool()); // stored
        QTRY_COMPARE(m_b->clipboard.text(), text);
        QCOMPARE(m_b->history.items().first().text, text);
        QCOMPARE(noticeOf(*m_b->manager), QStringLiteral("Received from Desk A"));
        QCOMPARE(m_b->manager->lastEvent()->kind, ClipboardEventKind::received);
        QVERIFY(m_b->manager->syncingWith().contains(QStringLiteral("Desk A")));

        if (polling) {
            // Two more rounds of polling find the same row and leave it alone.
            QSignalSpy polls(&m_b->manager->connection(), &SyncConnection::pollFinished);
            // Counting starts after the entry was applied, so these rounds meet a row that B
            // already knows. With 300 ms between polls this takes well under a second or two.
            QTRY_VERIFY(polls.size() >= 2);
        }
        const QList<Applied> applied = appliedEntries(appliedOnB);
        QCOMPARE(applied.size(), 1);
        QCOMPARE(applied.first().via, via);
        // The id is given by the sender and stays the same on each road, which is how one entry
        // can be recognized when it arrives more than once.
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
        // For instance "sealed:493 201" is stored encrypted and must come out as "493 201", while
        // "plain words" is stored just as it stands.
        QTest::addColumn<QString>("content"); // "sealed:" + text is sealed with the shared key
        QTest::addColumn<bool>("applied");
        QTest::addColumn<bool>("rejected");
        QTest::addColumn<QString>("clipboard"); // empty: unchanged
        QTest::addColumn<bool>("inHistory");
        QTest::addColumn<QString>("status");

        // Text that was not sealed is refused without marking the key as rejected. That mark stops
        // sending and starts a new link request, so a stray plain row must not set it.
        QTest::newRow("unsealed text") << "text/plain"
                                       << "plain words" << false << false << "" << false << "";
        // A code is put on the clipboard but kept out of the history, and the notice shows both
        // the code and its sender.
        QTest::newRow("one-time code") << "text/otp"
                                       << "sealed:493 201" << true << false << "493 201" << false
                                       << "Code 493 201 from Phone copied";
        QTest::newRow("sealed text") << "text/plain"
                                     << "sealed:from the phone" << true << false << "from the phone" << true
                                     << "Received from Phone app";
    }

    // A has no manager here. Its signed-in client writes the row straight into the table, so B
    // gets an entry that was stored without a broadcast from a sync device.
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
        // B keeps its clipboard, history and notice from the previous row, so "unchanged" can only
        // be judged against values taken now.
        const QString clipboardBefore = m_b->clipboard.text();
        const qsizetype historyBefore = m_b->history.items().size();
        const QString statusBefore = noticeOf(*m_b->manager);

        const auto key = wait(m_b->syncKeys.load());
        ClipboardEntry entry;
        entry.id = QUuid::createUuid();
        entry.user_id = m_b->auth.userId();
        // Seven is the length of "sealed:". The rest of the text is encrypted with B's own key, as
        // another paired device would have done it.
        entry.content = content.startsWith(QStringLiteral("sealed:"))
            ? *E2ECrypto::encrypt(content.mid(7), (**key).view())
            : content;
        entry.content_type = contentType;
        entry.device_source = QStringLiteral("Phone app");
        if (contentType == QStringLiteral("text/otp")) entry.otp_sender = QStringLiteral("Phone");
        QVERIFY(wait(m_a->auth.client().rest().insert(QStringLiteral("clipboard"), entry.toJson())));

        // The signal is also sent for a refused row, so the negative case has a definite end to
        // wait for and needs no fixed pause.
        QTRY_COMPARE(handled.size(), 1);
        QCOMPARE(handled.first().at(2).toBool(), applied);
        // QTEST reads the expected value from the "rejected" column by itself, so that column is
        // not fetched above.
        QTEST(m_b->manager->syncKeyRejected(), "rejected");
        QCOMPARE(m_b->clipboard.text(), clipboard.isEmpty() ? clipboardBefore : clipboard);
        // The code, unlike ordinary text, has to be marked as concealed on the clipboard.
        QCOMPARE(m_b->clipboard.concealed(), contentType == QStringLiteral("text/otp"));
        QCOMPARE(m_b->history.items().size(), historyBefore + (inHistory ? 1 : 0));
        QCOMPARE(noticeOf(*m_b->manager), status.isEmpty() ? statusBefore : status);
        if (contentType == QStringLiteral("text/otp"))
            QCOMPARE(m_b->manager->lastEvent()->kind, ClipboardEventKind::otp);
    }

    // Follows one picture through sealing, upload, download and decoding, and compares the pixels
    // in both places where B keeps it: the clipboard and the history folder.
    void imageReachesTheOtherDevice()
    {
        m_a->start(quiet());
        m_b->start(quiet());
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        QSignalSpy sentByB(&m_b->manager->outgoing(), &Outgoing::entrySent);
        QSignalSpy handledOnB(&m_b->manager->incoming(), &Incoming::entryHandled);
        const QImage picture = pattern(320, 200);

        m_a->clipboard.copyImage(pngOf(picture));
        QTRY_COMPARE(handledOnB.size(), 1);
        QVERIFY(handledOnB.first().at(2).toBool());
        const auto entry = handledOnB.first().at(0).value<ClipboardEntry>();
        QCOMPARE(entry.content_type, QStringLiteral("image/png"));
        QVERIFY(entry.file_url->endsWith(QStringLiteral(".trov")));
        // Attachments live in a folder named after the user id. The receiving side insists on
        // this, as attachmentsThatAreRefused shows.
        QVERIFY(entry.file_url->contains(QStringLiteral("/clipboard-files/") + m_a->auth.userId() + u'/'));
        QVERIFY(!entry.content.contains(QStringLiteral("[Image]"))); // the label is sealed
        // A decoder may choose another pixel format than the source had, and images of different
        // formats do not compare equal. Both results are converted to ARGB32 first.
        QCOMPARE(
            QImage::fromData(m_b->clipboard.format(QStringLiteral("image/png"))).convertToFormat(QImage::Format_ARGB32),
            picture);
        const HistoryItem& recorded = m_b->history.items().first();
        QCOMPARE(recorded.kind, HistoryItemKind::image);
        QCOMPARE(recorded.sourceDevice, m_a->name);
        QCOMPARE(QImage(m_b->history.imagesDirectory() + u'/' + *recorded.imageFileName)
                     .convertToFormat(QImage::Format_ARGB32),
                 picture);
        QCOMPARE(noticeOf(*m_b->manager), QStringLiteral("Received from Desk A"));
        QCOMPARE(m_b->manager->lastEvent()->kind, ClipboardEventKind::received);
        QCOMPARE(noticeOf(*m_a->manager), QStringLiteral("Sent file"));
        QVERIFY(hasEvent(eventsOf(*entry.id), QStringLiteral("file.recv.applied"),
                         {QStringLiteral("kind=image"), QStringLiteral("w=320")}));
        // B's new clipboard content is not captured and sent back.
        QCOMPARE(sentByB.size(), 0);
    }

    // Sends two files of the same name and different content, one after the other. The first must
    // keep its name and its bytes, and the second gets a number.
    void filesLandInDownloadsWithoutOverwriting()
    {
        m_a->start(quiet());
        m_b->start(quiet());
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        QSignalSpy handledOnB(&m_b->manager->incoming(), &Incoming::entryHandled);
        QSignalSpy sentByB(&m_b->manager->outgoing(), &Outgoing::entrySent);
        const QString source = m_a->home.path() + QStringLiteral("/Quarterly report.pdf");
        // 307200 bytes against 1000 in the second file: different sizes and random content make it
        // impossible to confuse the two or to miss a mix of both.
        const QByteArray first = randomBytes(300 * 1024);
        const QByteArray second = randomBytes(1000);
        const QString downloads = m_downloads->path();

        for (const QByteArray& bytes : {first, second}) {
            QFile file(source);
            // The source is rewritten in place, so the second copy has the same path and name.
            // Truncating removes what is left of the longer first content.
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
            file.close();
            const qsizetype before = handledOnB.size();
            m_a->clipboard.copyFile(source);
            // Waiting for each file before the next is copied settles which of the two finds the
            // name free and which has to take "(1)".
            QTRY_COMPARE(handledOnB.size(), before + 1);
            QVERIFY(handledOnB.last().at(2).toBool());
        }
        // The numbered file comes first in the sorted list because a space sorts before a dot. The
        // full comparison also shows that no temporary file stayed behind.
        QCOMPARE(filesIn(downloads),
                 (QStringList{QStringLiteral("Quarterly report (1).pdf"), QStringLiteral("Quarterly report.pdf")}));
        // A file that cannot be opened yields an empty array, which equals neither of the two
        // contents and so fails the comparison.
        const auto contentOf = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QString firstPath = downloads + QStringLiteral("/Quarterly report.pdf");
        const QString secondPath = downloads + QStringLiteral("/Quarterly report (1).pdf");
        QCOMPARE(contentOf(firstPath), first);
        QCOMPARE(contentOf(secondPath), second);
        const auto entry = handledOnB.last().at(0).value<ClipboardEntry>();
        QCOMPARE(entry.content_type, QStringLiteral("application/pdf"));
        QCOMPARE(*entry.file_name, QStringLiteral("Quarterly report.pdf"));
        // The size travels as that of the original file, here 1000, and not as that of the sealed
        // object.
        QCOMPARE(*entry.file_size, qint64(second.size()));

        QCOMPARE(m_b->clipboard.urls(), QList<QUrl>{QUrl::fromLocalFile(secondPath)});
        // File managers of the GNOME family read the operation and the addresses from this format,
        // one per line. Without the word "copy" a paste would not know what to do with the file.
        QCOMPARE(m_b->clipboard.format(QStringLiteral("x-special/gnome-copied-files")),
                 "copy\n" + QUrl::fromLocalFile(secondPath).toEncoded());
        // The KDE counterpart: "0" means copy and "1" means cut. A cut would move the file out of
        // the downloads folder on paste.
        QCOMPARE(m_b->clipboard.format(QStringLiteral("application/x-kde-cutselection")), QByteArray("0"));
        QCOMPARE(m_b->history.items().first().kind, HistoryItemKind::file);
        // For a file, the history text is the path of the saved copy, including the number that
        // was added.
        QCOMPARE(m_b->history.items().first().text, secondPath);
        QCOMPARE(noticeOf(*m_b->manager), QStringLiteral("Received from Desk A"));
        QCOMPARE(m_b->manager->lastEvent()->kind, ClipboardEventKind::received);
        QCOMPARE(sentByB.size(), 0);
    }

    void oversizeFileFailsWithoutBeingRead()
    {
        m_a->start(quiet());
        QTRY_VERIFY(m_a->manager->isConnected());
        QSignalSpy sent(&m_a->manager->outgoing(), &Outgoing::entrySent);
        // A sparse file: big on paper, nothing on disk. Whether it was read shows in its access
        // time, which the file system moves on a read once it is older than the last change.
        const QString path = m_a->home.path() + QStringLiteral("/disk image.iso");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // 30,000,000 bytes, above the 25 MB that a file may have. resize() only sets the length,
        // so no data is written.
        QVERIFY(file.resize(30 * 1000 * 1000));
        file.close();
        // Far older than the files' last change, so a read is bound to move the access time where
        // the file system keeps one.
        const QDateTime longAgo(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
        const auto accessTimeOf = [](const QString& name) {
            return QFileInfo(name).fileTime(QFileDevice::FileAccessTime);
        };
        // Qt sets file times only on an open file. Opening alone reads no content, and a false
        // result stops the case through the QVERIFY around the call.
        const auto markUnread = [&](const QString& name) {
            QFile touched(name);
            return touched.open(QIODevice::ReadWrite) && touched.setFileTime(longAgo, QFileDevice::FileAccessTime);
        };
        // First shown on a small file: reading it does move the access time here.
        const QString control = m_a->home.path() + QStringLiteral("/control");
        QFile controlFile(control);
        QVERIFY(controlFile.open(QIODevice::WriteOnly));
        controlFile.write("sixteen bytes..!");
        controlFile.close();
        QVERIFY(markUnread(control));
        QCOMPARE(accessTimeOf(control), longAgo);
        QVERIFY(controlFile.open(QIODevice::ReadOnly));
        QCOMPARE(controlFile.readAll().size(), 16);
        controlFile.close();
        // Where access times are not recorded, as on a volume mounted without them, the case stops
        // here. Otherwise the last check would hold whether the large file was read or not.
        QVERIFY(accessTimeOf(control) > longAgo);
        QVERIFY(markUnread(path));
        QCOMPARE(accessTimeOf(path), longAgo);

        // The id is chosen here and passed in, so that the events of this upload can be picked out
        // of the log afterwards.
        const QUuid item = QUuid::createUuid();
        wait(m_a->manager->outgoing().uploadFile(QUrl::fromLocalFile(path), item));
        const QStringList events = eventsOf(item);
        // The failure comes at the sealing stage and still names the full size, so the size was
        // known without the content. On a mismatch the recorded events are printed.
        QVERIFY2(hasEvent(events, QStringLiteral("upload.failed"),
                          {QStringLiteral("stage=seal"), QStringLiteral("bytes_plain=30000000")}),
                 qPrintable(events.join(u'\n')));
        QVERIFY(hasEvent(events, QStringLiteral("item.send.failed"),
                         {QStringLiteral("stage=upload"), QStringLiteral("kind=file")}));
        // No upload may have begun: the file is turned down before anything goes to the server.
        QVERIFY(!hasEvent(events, QStringLiteral("upload.start")));
        QCOMPARE(noticeOf(*m_a->manager), QStringLiteral("Failed to upload file"));
        QCOMPARE(sent.size(), 0);
        QCOMPARE(accessTimeOf(path), longAgo);
    }

    // Rows for attachments that must leave no trace on the receiving device. They fall into
    // refused addresses, failed downloads, content that does not open and content that opens but
    // is no picture.
    void attachmentsThatAreRefused_data()
    {
        QTest::addColumn<QString>("address"); // {server}, {uid}, {other}, {port} are filled in
        QTest::addColumn<QByteArray>(
            "stored"); // stored under the address first; "sealed:" bodies are sealed with the key
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QStringList>("events"); // each "name field=value …"
        QTest::addColumn<QString>("status");     // empty: unchanged

        // The correct folder of the signed-in user. Rows built on it pass or fail because of what
        // follows, not because of host or bucket.
        const QString folder = QStringLiteral("{server}/storage/v1/object/clipboard-files/{uid}/");
        const QString refusedAddress = QStringLiteral("file.recv.failed stage=url_validation");
        const QString unsafe = QStringLiteral("Download error: This attachment is not stored in your Trov account.");
        // The address has the right form but names another user's folder. It must be refused for
        // that alone, since no object is stored there.
        QTest::newRow("foreign user's folder")
            << "{server}/storage/v1/object/clipboard-files/{other}/a.trov" << QByteArray() << "image/png"
            << QStringList{refusedAddress, QStringLiteral("file.recv.failed stage=exception_auth")} << unsafe;
        // Port and path are those of the real server and only the host is written differently,
        // which is enough for a refusal.
        QTest::newRow("another host") << "http://localhost:{port}/storage/v1/object/clipboard-files/{uid}/a.trov"
                                      << QByteArray() << "image/png" << QStringList{refusedAddress} << unsafe;
        // Decoded, the two dots climb out of the user's folder and into another one, although the
        // address as written starts with the right folder.
        QTest::newRow("%2e%2e") << folder + "%2e%2e/{other}/a.trov" << QByteArray() << "application/pdf"
                                << QStringList{refusedAddress} << unsafe;
        // An encoded slash would make one path segment into two once decoded, so server and client
        // could see different folders.
        QTest::newRow("encoded slash") << folder + "x%2Fa.trov" << QByteArray() << "application/pdf"
                                       << QStringList{refusedAddress} << unsafe;
        // The bracket is not closed, so no URL comes out at all. This ends at an earlier stage
        // than the refused addresses and, unlike them, leaves the notice alone.
        QTest::newRow("not a URL") << "http://[::1" << QByteArray() << "application/pdf"
                                   << QStringList{QStringLiteral("file.recv.failed stage=url")} << "";
        const QString notOpened = QStringLiteral("file.recv.failed stage=exception_decrypt");
        // The object exists and can be fetched, but its bytes are not sealed. The next row repeats
        // this with the expected ending, so the name makes no difference to the outcome.
        QTest::newRow("non-.trov object") << folder + "plain.pdf" << QByteArray("%PDF-1.4 plain") << "application/pdf"
                                          << QStringList{QStringLiteral("file.recv.decrypt ok=false"), notOpened}
                                          << "Download error: The service returned an invalid response. Try again.";
        QTest::newRow("unsealed object") << folder + "plain.trov" << QByteArray("%PDF-1.4 plain") << "application/pdf"
                                         << QStringList{QStringLiteral("file.recv.decrypt ok=false"), notOpened}
                                         << "Download error: The service returned an invalid response. Try again.";
        // Nothing is stored for this row, and the server answers a request for an absent object
        // with 400, which both the events and the notice repeat.
        QTest::newRow("missing object") << folder + "gone.trov" << QByteArray() << "application/pdf"
                                        << QStringList{QStringLiteral("file.recv.http status=400"),
                                                       QStringLiteral("file.recv.failed stage=http status=400")}
                                        << "Download failed: 400";
        // Sealed with the right key, so decryption reports ok=true and the failure belongs to the
        // decoding that follows. The pair of events tells the two stages apart.
        QTest::newRow("broken image") << folder + "broken.trov" << QByteArray("sealed:no picture in here")
                                      << "image/png"
                                      << QStringList{QStringLiteral("file.recv.decrypt ok=true"),
                                                     QStringLiteral("file.recv.failed stage=decode_image")}
                                      << "Failed to decode image";
        // Cut while it arrives: one byte more than the largest sealed attachment.
        QTest::newRow("past the size bound")
            << folder + "big.trov" << QByteArray(AttachmentCrypto::maximumSealedSize + 1, 'x') << "application/pdf"
            << QStringList{QStringLiteral("file.recv.decrypt ok=false"), notOpened}
            << "Download error: Choose a file smaller than 25 MB.";
        // At the bound itself the object is received and then found damaged.
        QTest::newRow("at the size bound")
            << folder + "edge.trov" << QByteArray("TROVENC2") + QByteArray(AttachmentCrypto::maximumSealedSize - 8, 'x')
            << "application/pdf"
            << QStringList{QStringLiteral("file.recv.http status=200"), QStringLiteral("file.recv.decrypt ok=false"),
                           notOpened}
            << "Download error: The attachment does not open with this computer's clipboard key.";
    }

    // Hands a crafted entry directly to the receiving side and then checks everything it could
    // have touched: events, notice, last event, clipboard, history and download folder.
    void attachmentsThatAreRefused()
    {
        QFETCH(QString, address);
        QFETCH(QByteArray, stored);
        QFETCH(QString, contentType);
        QFETCH(QStringList, events);
        QFETCH(QString, status);
        m_b->start(quiet());
        QTRY_VERIFY(m_b->manager->isConnected());
        const auto key = wait(m_b->syncKeys.load());
        const QString userId = m_b->auth.userId();
        // QFETCH made a copy of the column, so the placeholders can be replaced in place. {other}
        // becomes a new random id that belongs to no signed-in device here.
        address.replace(QStringLiteral("{server}"), m_server.url())
            .replace(QStringLiteral("{uid}"), userId)
            .replace(QStringLiteral("{other}"), QUuid::createUuid().toString(QUuid::WithoutBraces))
            .replace(QStringLiteral("{port}"), QString::number(QUrl(m_server.url()).port()));
        // Rows without a body upload nothing: their address must be refused beforehand, or the
        // object must be missing.
        if (!stored.isEmpty()) {
            // Bodies without the prefix go up unchanged, which is what keeps the size rows exact:
            // the mark "TROVENC2" is 8 bytes long, and with the maximum less 8 behind it the
            // object has precisely the largest permitted size.
            const QByteArray body =
                stored.startsWith("sealed:") ? *AttachmentCrypto::seal(stored.mid(7), (**key).view()) : stored;
            // Takes what follows the bucket name: ".../clipboard-files/<uid>/plain.pdf" becomes
            // "<uid>/plain.pdf", the object name that the upload expects.
            const QString object = address.section(QStringLiteral("/clipboard-files/"), 1);
            QVERIFY(wait(m_a->auth.client().storage().upload(QStringLiteral("clipboard-files"), object, body)));
        }
        const qsizetype historyBefore = m_b->history.items().size();
        // The counter also notices a write that puts the same content back, which comparing the
        // text would miss.
        const quint64 clipboardBefore = m_b->clipboard.changeCount();
        const auto eventBefore = m_b->manager->lastEvent();
        const QString statusBefore = noticeOf(*m_b->manager);
        QSignalSpy handled(&m_b->manager->incoming(), &Incoming::entryHandled);

        ClipboardEntry entry;
        entry.id = QUuid::createUuid();
        entry.user_id = userId;
        // The label is sealed properly, so the entry itself opens and the refusal can only be due
        // to the attachment.
        entry.content = *E2ECrypto::encrypt(QStringLiteral("[File: report.pdf]"), (**key).view());
        entry.content_type = contentType;
        entry.device_source = QStringLiteral("Phone app");
        entry.file_url = address;
        entry.file_name = QStringLiteral("report.pdf");
        // Calling the handler directly and waiting for it means the work is finished on return, so
        // the checks below compare at once and do not poll.
        wait(m_b->manager->incoming().handleRemoteEntry(entry, QStringLiteral("broadcast")));

        QCOMPARE(handled.size(), 1);
        QVERIFY(!handled.first().at(2).toBool());
        const QStringList recorded = eventsOf(*entry.id);
        // An expected line has no level in front, unlike a recorded one. Its first word is
        // therefore the name and the rest are the fields to look for.
        for (const QString& expected : events) {
            const QStringList words = expected.split(u' ');
            QVERIFY2(hasEvent(recorded, words.first(), words.mid(1)),
                     qPrintable(expected + QStringLiteral(" in\n") + recorded.join(u'\n')));
        }
        // The text matches both "stage=url" and "stage=url_validation". In either case there must
        // be no HTTP event, so the address was turned down before a request went out.
        if (events.first().contains(QStringLiteral("stage=url")))
            QVERIFY(!hasEvent(recorded, QStringLiteral("file.recv.http")));
        QCOMPARE(noticeOf(*m_b->manager), status.isEmpty() ? statusBefore : status);
        QCOMPARE(m_b->manager->lastEvent().has_value(), eventBefore.has_value());
        // The same date shows that the last event is still the old one and was not replaced by
        // another of the same kind.
        if (eventBefore) QCOMPARE(m_b->manager->lastEvent()->date, eventBefore->date);
        QCOMPARE(m_b->clipboard.changeCount(), clipboardBefore);
        QCOMPARE(m_b->history.items().size(), historyBefore);
        // Nothing may be saved, not even a part of a download that was cut off at the limit.
        QCOMPARE(filesIn(m_downloads->path()), QStringList());
        // The sender still counts as a device in sync, because its entry arrived and only the
        // attachment was turned down.
        QVERIFY(m_b->manager->syncingWith().contains(QStringLiteral("Phone app")));
    }

    void receivedFileNames_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("saved");
        // Only the last part of the path is used, so a sender cannot choose the folder.
        QTest::newRow("path with folders") << "../../.config/autostart/evil.desktop"
                                           << "evil.desktop";
        // This name refers to a folder and cannot be a file, so a fixed name takes its place, as
        // it does for the empty name in the next row.
        QTest::newRow("dot dot") << ".."
                                 << "clipboard_file";
        QTest::newRow("empty") << ""
                               << "clipboard_file";
        QTest::newRow("blanks around") << "  notes.txt \n"
                                       << "notes.txt";
        // The number goes at the end when there is no extension, whereas "Quarterly report.pdf"
        // gets it before the dot.
        QTest::newRow("no extension, taken") << "README"
                                             << "README (1)";
    }

    void receivedFileNames()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, saved);
        m_b->start(quiet());
        QTRY_VERIFY(m_b->manager->isConnected());
        // An expected name ending in " (1)" marks the row in which the plain name is already
        // taken. The file put there closes at the end of this block, before the entry is handled.
        if (saved.endsWith(QStringLiteral(" (1)"))) {
            QFile taken(m_downloads->path() + u'/' + fileName);
            QVERIFY(taken.open(QIODevice::WriteOnly));
            taken.write("already here");
        }
        const auto key = wait(m_b->syncKeys.load());
        // A random object name keeps the rows from overwriting each other's upload on the shared
        // server.
        const QString object =
            m_b->auth.userId() + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".trov");
        QVERIFY(wait(m_a->auth.client().storage().upload(
            QStringLiteral("clipboard-files"), object, *AttachmentCrypto::seal("the received bytes", (**key).view()))));
        ClipboardEntry entry;
        entry.id = QUuid::createUuid();
        entry.user_id = m_b->auth.userId();
        entry.content = *E2ECrypto::encrypt(QStringLiteral("[File]"), (**key).view());
        entry.content_type = QStringLiteral("application/octet-stream");
        entry.device_source = QStringLiteral("Phone app");
        entry.file_url = m_server.url() + QStringLiteral("/storage/v1/object/clipboard-files/") + object;
        entry.file_name = fileName;
        wait(m_b->manager->incoming().handleRemoteEntry(entry, QStringLiteral("broadcast")));

        QFile file(m_downloads->path() + u'/' + saved);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(filesIn(m_downloads->path()).join(u'|')));
        QCOMPARE(file.readAll(), QByteArray("the received bytes"));
        QCOMPARE(m_b->clipboard.urls(), QList<QUrl>{QUrl::fromLocalFile(file.fileName())});
        // Counts the whole folder: one file for the entry, plus the earlier one where the name was
        // taken. A second copy or a leftover would show here.
        QCOMPARE(filesIn(m_downloads->path()).size(), saved.endsWith(QStringLiteral(" (1)")) ? 2 : 1);
    }

    // Sends a BMP and expects PNG on the clipboard and in the history, with the same pixels as the
    // source.
    void imageOfAnotherTypeIsRecordedAsPNG()
    {
        m_b->start(quiet());
        QTRY_VERIFY(m_b->manager->isConnected());
        const auto key = wait(m_b->syncKeys.load());
        // The pattern has transparency, which is removed before saving. The picture then compares
        // equal after its way through BMP and PNG.
        const QImage picture = pattern(64, 48).convertToFormat(QImage::Format_RGB32);
        QByteArray bmp;
        QBuffer buffer(&bmp);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(picture.save(&buffer, "BMP"));
        const QString object = m_b->auth.userId() + QStringLiteral("/")
            + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".trov");
        QVERIFY(wait(m_a->auth.client().storage().upload(QStringLiteral("clipboard-files"), object,
                                                         *AttachmentCrypto::seal(bmp, (**key).view()))));
        ClipboardEntry entry;
        entry.id = QUuid::createUuid();
        entry.user_id = m_b->auth.userId();
        entry.content = *E2ECrypto::encrypt(QStringLiteral("[File: picture.bmp]"), (**key).view());
        entry.content_type = QStringLiteral("image/bmp");
        entry.device_source = QStringLiteral("Phone app");
        entry.file_url = m_server.url() + QStringLiteral("/storage/v1/object/clipboard-files/") + object;
        entry.file_name = QStringLiteral("picture.bmp");
        wait(m_b->manager->incoming().handleRemoteEntry(entry, QStringLiteral("broadcast")));

        const QByteArray onClipboard = m_b->clipboard.format(QStringLiteral("image/png"));
        // These are the first four bytes of the PNG signature, so the data was converted and not
        // just given another type name.
        QVERIFY(onClipboard.startsWith("\x89PNG"));
        QCOMPARE(QImage::fromData(onClipboard).convertToFormat(QImage::Format_RGB32), picture);
        const HistoryItem& recorded = m_b->history.items().first();
        QCOMPARE(recorded.kind, HistoryItemKind::image);
        QFile stored(m_b->history.imagesDirectory() + u'/' + *recorded.imageFileName);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        // The history file holds the very bytes offered on the clipboard, so the picture was not
        // encoded separately with a possibly different result.
        QCOMPARE(stored.readAll(), onClipboard);
        QCOMPARE(noticeOf(*m_b->manager), QStringLiteral("Received from Phone app"));
    }

    // Covers the queue for rows the server did not take: its limit, the order of retries and what
    // happens to a row that is already there.
    void failedInsertsQueueAndFlush()
    {
        SyncTimings timings = quiet();
        timings.pendingInsertLimit = 3;
        m_a->start(timings);
        QTRY_VERIFY(m_a->manager->isConnected());
        Outgoing& outgoing = m_a->manager->outgoing();
        // Exactly five failures, one for each push below, so the faults are used up by the time
        // the queue is flushed.
        QVERIFY(fault(m_server, QStringLiteral("/rest/v1/clipboard"), 503, 0, 5));
        QList<QUuid> ids;
        for (int i = 0; i < 5; ++i) {
            ids.append(QUuid::createUuid());
            // Each push is finished before the next begins, so the queue holds the entries in the
            // order of ids.
            wait(outgoing.pushToServer(QStringLiteral("queued %1").arg(i), ids.last()));
        }
        QCOMPARE(noticeOf(*m_a->manager), QStringLiteral("Sent 🔒")); // the broadcast went out
        QList<QUuid> queued;
        for (const ClipboardEntry& entry : outgoing.pendingInserts()) queued.append(*entry.id);
        // With room for three, the fourth and fifth entries push out the two oldest. Of ids 0 to
        // 4, the queue keeps 2, 3 and 4.
        QCOMPARE(queued, ids.mid(2));

        // The first retry fails again and goes to the back; the others are stored.
        QVERIFY(fault(m_server, QStringLiteral("/rest/v1/clipboard"), 503, 0, 1));
        // Entry 2 meets the single fault and stays, while 3 and 4 go through. A failure must not
        // end the round for the entries behind it.
        wait(outgoing.flushPendingInserts());
        QCOMPARE(outgoing.pendingInserts().size(), 1);
        QCOMPARE(*outgoing.pendingInserts().first().id, ids.at(2));
        wait(outgoing.flushPendingInserts());
        QVERIFY(!outgoing.hasPendingInserts());
        // Entries 0 and 1 fell out of the full queue and never reached the table. The other three
        // did.
        for (int i = 0; i < 5; ++i) QCOMPARE(rowExists(ids.at(i)), i >= 2);

        // An entry whose row is already stored counts as stored.
        QSignalSpy sent(&outgoing, &Outgoing::entrySent);
        const auto key = wait(m_a->syncKeys.load());
        ClipboardEntry again;
        // This id was stored by the flush above, so the insert runs into an existing row. If that
        // counted as a failure, the entry would go into the queue and fail again on each retry.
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

    // Stops the server under two connected devices, copies a text meanwhile and checks the spacing
    // of the attempts. After the restart, the text must arrive without further help.
    void recoversFromAServerRestartWithNothingLost()
    {
        m_a->start(quiet());
        m_b->start(quiet());
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        QSignalSpy scheduled(&m_b->manager->connection(), &SyncConnection::recoveryScheduled);
        QSignalSpy recovered(&m_a->manager->connection(), &SyncConnection::recoveryFinished);
        QSignalSpy recoveredB(&m_b->manager->connection(), &SyncConnection::recoveryFinished);
        // What B shows of each scheduled attempt, taken when it is scheduled.
        QList<std::optional<ConnectionState::Retry>> shown;
        connect(&m_b->manager->connection(), &SyncConnection::recoveryScheduled, this,
                [&] { shown.append(m_b->manager->state().connection.retry); });
        // Attached once B is connected, so it sees the attempts made after the loss and not the
        // first connection.
        QSignalSpy socketB(&m_b->auth.client().realtime(), &RealtimeClient::statusChanged);

        m_server.kill();
        QTRY_VERIFY(!m_b->manager->isConnected());
        const QString text = QStringLiteral("copied while the server was down");
        m_a->clipboard.copy(text);
        // The insert could not succeed, so the text now waits in A's queue. That copy is what has
        // to reach B in the end.
        QTRY_VERIFY(m_a->manager->outgoing().hasPendingInserts());
        // Every attempt waits as long as the count of failed ones before it says, up to the cap.
        QTRY_VERIFY_WITH_TIMEOUT(m_b->manager->connection().recoveryFailures() >= 7, 20000);
        int highest = 0;
        QCOMPARE(shown.size(), scheduled.size());
        for (qsizetype i = 0; i < scheduled.size(); ++i) {
            const int failures = scheduled.at(i).at(1).toInt();
            // The second argument is the number of failures so far and the first the wait chosen
            // for it. A delay with a count of 4 has to appear as 80 ms, with the unit set in
            // quiet().
            QCOMPARE(scheduled.at(i).at(0).value<std::chrono::milliseconds>(),
                     RecoveryBackoff::delay(failures).count() * 20ms);
            QVERIFY(shown.at(i));
            QCOMPARE(shown.at(i)->delay, scheduled.at(i).at(0).value<std::chrono::milliseconds>());
            QCOMPARE(shown.at(i)->failures, failures);
            highest = std::max(highest, failures);
        }
        // Seven failures include an attempt scheduled after the sixth. This guards against the
        // loop above passing on a few early attempts alone.
        QVERIFY(highest >= 6);
        // The socket tries only when the sync connection's back-off says so: no loop of its own.
        const auto attempts = std::count_if(socketB.cbegin(), socketB.cend(), [](const QList<QVariant>& arguments) {
            return arguments.at(0).value<RealtimeSocketStatus>() == RealtimeSocketStatus::connecting;
        });
        // One more than the finished recoveries is allowed, because an attempt may be under way at
        // this moment.
        QVERIFY2(attempts <= recoveredB.size() + 1,
                 qPrintable(QStringLiteral("%1 socket attempts, %2 recoveries").arg(attempts).arg(recoveredB.size())));

        // The server comes back on the port fixed in initTestCase, so the devices can go on with
        // the address they have.
        QVERIFY(m_server.restart());
        QTRY_VERIFY_WITH_TIMEOUT(m_a->manager->isConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_b->manager->isConnected(), 20000);
        // Nobody calls flushPendingInserts here. Getting the connection back has to empty the
        // queue by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!m_a->manager->outgoing().hasPendingInserts(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(m_b->clipboard.text(), text, 20000);
        // The count starts again from zero after a success, so the next loss begins with the
        // shortest wait.
        QCOMPARE(m_b->manager->connection().recoveryFailures(), 0);
        QVERIFY(!recovered.isEmpty());
    }

    void deviceListAndHeartbeat()
    {
        m_a->start(quiet());
        // B's loop turns every 200 ms and its heartbeat is due after one second of the device's
        // own clock. That clock stands still, so no refresh falls due until the case moves it.
        SyncTimings timings = with(200ms);
        timings.heartbeatInterval = 1s;
        m_b->start(timings);
        QTRY_VERIFY(m_b->manager->isConnected());
        QSignalSpy polls(&m_b->manager->connection(), &SyncConnection::pollFinished);
        const QString rowA = m_a->defaults.value(DeviceRegistry::rowIdKey).toString();
        const QString rowB = m_b->defaults.value(DeviceRegistry::rowIdKey).toString();
        QVERIFY(CanonicalUuid::isValid(rowA));
        QVERIFY(CanonicalUuid::isValid(rowB));
        QVERIFY(rowA != rowB);
        // The device keeps its row id in capitals, whereas the table is asked in lower case, which
        // is why deviceRow() converts it.
        QCOMPARE(rowA, rowA.toUpper());
        QCOMPARE(m_a->defaults.value(DeviceRegistry::rowOwnerKey).toString(), m_a->auth.userId());

        wait(m_a->manager->devices().fetchConnectedDevices());
        QVERIFY(m_a->manager->deviceListLoaded());
        // A leaves itself out of its own list. The tablet joins the account in a later case, so B
        // alone is expected.
        QCOMPARE(m_a->manager->connectedDevices(), QSet<QString>{m_b->name});

        // Past the heartbeat interval the polling loop refreshes B's row; with the channel
        // subscribed it fetches nothing meanwhile.
        m_b->now = m_b->now.addSecs(2);
        // The first 19 characters are the date and time down to the second, which leaves out
        // fractions and the time zone that the two sides may write differently.
        QTRY_COMPARE(deviceRow(rowB).value(QStringLiteral("last_seen")).toString().left(19),
                     m_b->now.toString(Qt::ISODate).left(19));
        // The loop did run, as the new last_seen shows, but a connected device has no need to
        // fetch rows.
        QCOMPARE(polls.size(), 0);
        QCOMPARE(m_b->defaults.value(DeviceRegistry::rowIdKey).toString(), rowB); // refreshed, not registered again
        QCOMPARE(deviceRow(rowB).value(QStringLiteral("platform")).toString(), QStringLiteral("linux"));
    }

    // Brings a third device without a key into the account: it publishes a request, A finds it by
    // polling, both compare codes, and A's consent hands the key over.
    void linkRequestIsAllowedWithMatchingCodes()
    {
        m_c = std::make_unique<Device>(QStringLiteral("Tablet C"), m_server);
        QVERIFY(signIn(m_c->auth, m_email));
        // Both sides poll for links at a short interval: A to find the request, C to find the
        // answer.
        m_a->start(with(1h, 150ms));
        m_c->start(with(1h, 150ms));
        QTRY_VERIFY(m_a->manager->isConnected());
        QVERIFY(m_c->manager->needsPairing());
        QTRY_VERIFY(m_c->manager->waitingForAllow());
        QCOMPARE(linkingOf(*m_c->manager), LinkingState::waitingForAllow);
        const QString code = m_c->manager->waitingVerificationCode();
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{3} \\d{3}$")).match(code).hasMatch());

        QTRY_COMPARE(m_a->manager->linkRequests().size(), 1);
        const DeviceLinkRequest request = m_a->manager->linkRequests().first();
        QCOMPARE(request.name, m_c->name);
        QCOMPARE(noticeOf(*m_a->manager), QStringLiteral("Tablet C wants to sync — open Sync and tap Allow"));
        // A works the code out from the request it received, and C shows its own. Equal codes tell
        // the user that the request on A really comes from the device in their hand.
        QCOMPARE(PairingFlows::verificationCode(request), code);

        wait(m_a->manager->pairing().allowLink(request));
        QCOMPARE(noticeOf(*m_a->manager), QStringLiteral("Allowed Tablet C"));
        QVERIFY(m_a->manager->linkRequests().isEmpty());
        QTRY_COMPARE(keyOf(m_c->syncKeys), keyOf(m_a->syncKeys));
        QTRY_VERIFY(m_c->manager->isConnected());
        QVERIFY(!m_c->manager->waitingForAllow());
        QVERIFY(!m_c->manager->needsPairing());
        const QJsonObject row = deviceRow(m_c->defaults.value(DeviceRegistry::rowIdKey).toString());
        // The columns used for handing over the key are emptied afterwards. isNull() is also false
        // for an absent field, so this check fails as well if the row was not found.
        QVERIFY(row.value(QStringLiteral("pair_public")).isNull());
        QVERIFY(row.value(QStringLiteral("pair_wrap")).isNull());

        // An ordinary copy shows that the key C received is usable and not merely equal as text.
        m_a->clipboard.copy(QStringLiteral("for the tablet"));
        QTRY_COMPARE(m_c->clipboard.text(), QStringLiteral("for the tablet"));
        QVERIFY(m_c->manager->syncingWith().contains(m_a->name));
    }

    void linkPollWaitsForASignIn()
    {
        // A local device with an account of its own, so its request does not turn up on A.
        // cleanup() does not know it, and its manager ends together with it.
        Device spare(QStringLiteral("Spare D"), m_server);
        spare.start(with(1h, 20ms));
        QSignalSpy polls(&spare.manager->pairing(), &PairingFlows::linkPollFinished);
        QTest::qWait(300); // fifteen polls, were the loop still waking up signed out
        QCOMPARE(polls.size(), 0);

        QVERIFY(signIn(spare.auth, QStringLiteral("spare.device@example.test")));
        QTRY_VERIFY(polls.size() >= 2);
        // Signing in has to wake the waiting loop without another start().
        QTRY_VERIFY(spare.manager->waitingForAllow()); // the poll published its link request
    }

    // A link opened by another program must not change the key without the user's word, since that
    // would take the device out of its group. The key it already has is accepted.
    void linkOpenedFromOutsideDoesNotReplaceADifferentKey()
    {
        m_b->start(quiet());
        const QString before = keyOf(m_b->syncKeys);
        const QString other = E2ECrypto::pairingURL(E2ECrypto::generateSyncKey().view())->toString();
        // The source is part of the decision: a link from the URL scheme is refused with a request
        // for confirmation, and the stored key stays.
        const auto refused = wait(m_b->manager->pairing().applyPairingURL(other, PairingLinkSource::urlScheme));
        QVERIFY(!refused);
        QCOMPARE(refused.error().kind, PairingURLError::Kind::replaceNeedsConfirmation);
        QCOMPARE(keyOf(m_b->syncKeys), before);
        // The same key through the URL scheme is no replacement.
        const auto stored = wait(m_b->syncKeys.load());
        QVERIFY(wait(m_b->manager->pairing().applyPairingURL(E2ECrypto::pairingURL((**stored).view())->toString(),
                                                             PairingLinkSource::urlScheme)));
    }

    // Gives B a foreign key and follows it all the way round: the entry does not open, sending
    // stops, B asks to be linked, receives A's key and catches up.
    void differentKeyStopsSendingUntilLinkedAgain()
    {
        m_a->start(with(1h, 150ms));
        m_b->start(with(1h, 150ms));
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        // Written straight into the store, with no pairing step, as if the group's key had changed
        // elsewhere.
        QVERIFY(wait(m_b->syncKeys.save(E2ECrypto::generateSyncKey().view())));

        m_a->clipboard.copy(QStringLiteral("B cannot open this"));
        QTRY_VERIFY(m_b->manager->syncKeyRejected());
        QCOMPARE(linkingOf(*m_b->manager), LinkingState::rejected);
        QVERIFY(m_b->clipboard.text() != QStringLiteral("B cannot open this"));

        QSignalSpy sentByB(&m_b->manager->outgoing(), &Outgoing::entrySent);
        wait(m_b->manager->outgoing().pushToServer(QStringLiteral("not sent"), QUuid::createUuid()));
        // With a rejected key nothing may go out, because the other devices could not open it.
        QCOMPARE(sentByB.size(), 0);

        // Rejected, B asks to be linked again; A allows it and B syncs with A's key.
        QTRY_VERIFY(m_b->manager->waitingForAllow());
        QTRY_COMPARE(m_a->manager->linkRequests().size(), 1);
        QCOMPARE(PairingFlows::verificationCode(m_a->manager->linkRequests().first()),
                 m_b->manager->waitingVerificationCode());
        // After this both devices share a key again, which the next case needs at its start.
        wait(m_a->manager->pairing().allowLink(m_a->manager->linkRequests().first()));
        QTRY_COMPARE(keyOf(m_b->syncKeys), keyOf(m_a->syncKeys));
        QTRY_VERIFY(!m_b->manager->syncKeyRejected());
        QTRY_VERIFY(m_b->manager->isConnected());
        // The entry that did not open before is fetched again and opens now.
        QTRY_COMPARE(m_b->clipboard.text(), QStringLiteral("B cannot open this"));
        m_b->clipboard.copy(QStringLiteral("B sends again"));
        QTRY_COMPARE(m_a->clipboard.text(), QStringLiteral("B sends again"));
    }

    // Resetting replaces A's key while B keeps the old one. The two no longer share a key
    // afterwards, and the cases that follow use A alone.
    void resetPairingMakesANewKey()
    {
        m_a->start(quiet());
        m_b->start(quiet());
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_b->manager->isConnected());
        const QString before = keyOf(m_a->syncKeys);
        m_a->manager->resetPairing();
        QCOMPARE(noticeOf(*m_a->manager), QStringLiteral("Pairing reset"));
        QVERIFY(m_a->manager->syncingWith().isEmpty());
        // The key is first removed and then made anew, so there may be a moment without one. The
        // test for a non-empty text keeps that gap from passing as a changed key.
        QTRY_VERIFY(!keyOf(m_a->syncKeys).isEmpty() && keyOf(m_a->syncKeys) != before);
        QTRY_VERIFY(m_a->manager->isConnected());
        QVERIFY(!m_a->manager->needsPairing());

        m_b->clipboard.copy(QStringLiteral("sealed with the old key"));
        // Both devices are still in one account, so B's entry does arrive at A, but it does not
        // open with the new key.
        QTRY_VERIFY(m_a->manager->syncKeyRejected());
        QVERIFY(m_a->clipboard.text() != QStringLiteral("sealed with the old key"));
    }

    void turningSyncOffStopsEverything()
    {
        m_a->start(with(200ms));
        QTRY_VERIFY(m_a->manager->isConnected());
        QVERIFY(m_a->manager->isSyncEnabled());
        // The checks below compare at once and without waiting, so the switch has to take effect
        // within this call.
        m_a->config.setSyncEnabled(false);
        QCOMPARE(m_a->manager->statusLine().rank, StatusRank::off);
        QVERIFY(!m_a->manager->isSyncEnabled());
        QVERIFY(!m_a->manager->isConnected());
        // A loop left running would go on polling with sync turned off. The 200 ms interval above
        // makes sure there was one to stop.
        QVERIFY(!m_a->manager->connection().hasRunningLoops());
        QSignalSpy sent(&m_a->manager->outgoing(), &Outgoing::entrySent);
        wait(m_a->manager->outgoing().pushToServer(QStringLiteral("stays here"), QUuid::createUuid()));
        QCOMPARE(sent.size(), 0);

        // Turning sync on again must restart connection and polling in the same manager.
        m_a->config.setSyncEnabled(true);
        QTRY_VERIFY(m_a->manager->isConnected());
        QTRY_VERIFY(m_a->manager->connection().isPolling());
    }

    // Has to stay last, because it deletes the account that the devices of this run share.
    void accountDeletionCleansUp()
    {
        m_a->start(quiet());
        QTRY_VERIFY(m_a->manager->isConnected());
        QVERIFY(!m_a->defaults.value(DeviceRegistry::rowIdKey).toString().isEmpty());
        ClipboardManager& manager = *m_a->manager;
        // The account service calls back into the manager, which then clears what belongs to the
        // account on this device. The checks below go through the key, row id, device list and
        // loops.
        const auto deleted = wait(m_a->auth.deleteAccount([&manager]() { manager.accountDeleted(); }));
        QVERIFY(deleted);
        QTRY_COMPARE(noticeOf(manager), QStringLiteral("Account deleted"));
        QCOMPARE(manager.statusMessage(), QStringLiteral("Account deleted"));
        QCOMPARE(linkingOf(manager), LinkingState::signedOut);
        QVERIFY(keyOf(m_a->syncKeys).isEmpty());
        // The entry is gone, not just blank, so a later sign-in cannot take up the row of the
        // deleted account.
        QVERIFY(m_a->defaults.value(DeviceRegistry::rowIdKey).isUndefined());
        QVERIFY(manager.needsPairing());
        QVERIFY(!manager.isConnected());
        QVERIFY(manager.connectedDevices().isEmpty());
        QVERIFY(!manager.connection().hasRunningLoops());
    }

private:
    bool signIn(AuthService& auth, const QString& email)
    {
        return AccountTestSupport::signInThroughLink(auth, m_server, email);
    }

    // Asks the server through A's client, so it shows what is really stored and not what a device
    // believes. A failed query also gives false.
    bool rowExists(const QUuid& id)
    {
        RestSelect query;
        query.filters = {{QStringLiteral("id"), QStringLiteral("eq"), CanonicalUuid::lowerCase(id)}};
        const auto rows = wait(m_a->auth.client().rest().select(QStringLiteral("clipboard"), query));
        return rows && rows->size() == 1;
    }

    // Returns an empty object when the query fails or the row is missing. A field read from it is
    // then undefined, so a retrying check simply asks again.
    QJsonObject deviceRow(const QString& id)
    {
        RestSelect query;
        query.filters = {{QStringLiteral("id"), QStringLiteral("eq"), id.toLower()}};
        const auto rows = wait(m_a->auth.client().rest().select(QStringLiteral("devices"), query));
        return rows && rows->size() == 1 ? rows->first().toObject() : QJsonObject();
    }

    // Declared before the devices and therefore destroyed after them, so the server still exists
    // while they shut down.
    TrovServerFixture m_server;
    std::unique_ptr<QTemporaryDir> m_downloads;
    const QString m_email = QStringLiteral("two.devices@example.test");
    std::unique_ptr<Device> m_a;
    std::unique_ptr<Device> m_b;
    // Created in the link request case. It keeps its sign-in afterwards, but cleanup() ends its
    // manager and no later case starts it.
    std::unique_ptr<Device> m_c;
};

// Runs with a core application only, so no display is needed. QImage works without one, and the
// devices' clipboards are read and written directly by the cases.
QTEST_GUILESS_MAIN(TwoDevicesTest)
#include "tst_twodevices.moc"
