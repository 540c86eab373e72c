/*
 * Drives a disk spool of JSON event lines through appending, sealing, recovery and eviction, and
 * checks its answers against the files it leaves behind. Tests build the spool through makeSpool
 * over m_dir, with a clock that reads m_now, so they move time by changing that member. Events
 * gather in an open file until a threshold, an account change or seal() turns it into a batch,
 * which sealedBatches() lists and read() loads. Tests that need files from an earlier run write
 * them before building the spool.
 */
#include "QuorrelCore/DiagSpool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray line(int i) { return QStringLiteral("{\"e\":\"a.b\",\"l\":\"i\",\"t\":%1}").arg(i).toUtf8(); }

// The offset continues a numbering: lines(1, 199) is the single event with "t":199, the 200th
// after lines(199).
QList<QByteArray> lines(int count, int from = 0)
{
    QList<QByteArray> result;
    for (int i = 0; i < count; ++i) result.append(line(from + i));
    return result;
}

// QVERIFY returns from the enclosing function when it fails, so this helper has to return void.
// The file is flushed and closed when it goes out of scope, before a spool reads it.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// QJsonObject keeps its keys sorted, so the bytes come out as acct, created, h whatever the order
// here. The byte-for-byte comparison in firstAppendWritesHeaderAndLines depends on that.
QByteArray header(const QString& account, qint64 created)
{
    return QJsonDocument(QJsonObject{{"h", 1}, {"acct", account}, {"created", created}}).toJson(QJsonDocument::Compact)
        + '\n';
}

} // namespace

class DiagSpoolTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_root;
    QString m_dir;
    // Milliseconds; agedBatchesEvicted multiplies the age limit in seconds by 1000 before adding
    // it.
    qint64 m_now = 1'700'000'000'000;

    // The fixed limits are an age of 604800 seconds, 200 events and 65536 bytes per file. The
    // clock captures this, not a value, so a spool already built sees later changes to m_now.
    std::unique_ptr<DiagSpool> makeSpool(int maxSealed = 40)
    {
        return std::make_unique<DiagSpool>(m_dir, maxSealed, 604800, 200, 65536, [this] { return m_now; });
    }

private Q_SLOTS:
    // Qt Test runs this before each test and each data row. Removing the parent as well means the
    // spool has to create both directory levels itself.
    void init()
    {
        m_dir = m_root.path() + QStringLiteral("/nested/diag");
        QDir(m_root.path() + QStringLiteral("/nested")).removeRecursively();
        m_now = 1'700'000'000'000;
    }

    void firstAppendWritesHeaderAndLines()
    {
        auto spool = makeSpool();
        spool->append(lines(3), QStringLiteral("acct-a"));
        QVERIFY(spool->hasOpenEvents());
        QFile file(spool->openFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(bytes, header(QStringLiteral("acct-a"), m_now) + line(0) + '\n' + line(1) + '\n' + line(2) + '\n');
        // The mask drops the 0x0700 bits, where Qt repeats the current user's rights, and keeps
        // owner, group and others. Only the owner may have access: 0x7000 for the directory,
        // 0x6000 for the file.
        QCOMPARE(QFileInfo(m_dir).permissions() & 0x7077,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(file.permissions() & 0x7077, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        spool->append({}, QStringLiteral("acct-a"));
        QVERIFY(spool->sealedBatches().isEmpty());
    }

    void sealsAtThresholds()
    {
        auto spool = makeSpool();
        spool->append(lines(199), QString());
        QVERIFY(spool->sealedBatches().isEmpty());
        spool->append(lines(1, 199), QString());
        QCOMPARE(spool->sealedBatches().size(), 1);
        QVERIFY(!spool->hasOpenEvents());
        QCOMPARE(spool->read(spool->sealedBatches()[0])->events.size(), 200);

        // Size threshold: 20 lines of about 4 KB pass 65536 bytes.
        const QByteArray big = "{\"e\":\"a.b\",\"f\":{\"s\":\"" + QByteArray(4000, 'x') + "\"},\"l\":\"i\",\"t\":1}";
        // Each line is 4038 bytes plus a newline. Sixteen take 64624 bytes and stay below 65536
        // even with the header; the seventeenth brings them to 68663.
        for (int i = 0; i < 16; ++i) spool->append({big}, QString());
        QCOMPARE(spool->sealedBatches().size(), 1);
        spool->append({big}, QString());
        QCOMPARE(spool->sealedBatches().size(), 2);
    }

    void accountChangeSeals()
    {
        auto spool = makeSpool();
        spool->append(lines(2), QStringLiteral("a"));
        // Gives account b's file a later creation time than a's, as the checks below take last()
        // to be b's batch.
        m_now += 1;
        spool->append(lines(1), QStringLiteral("b"));
        const auto batches = spool->sealedBatches();
        QCOMPARE(batches.size(), 1);
        QCOMPARE(batches[0].account, QStringLiteral("a"));
        QCOMPARE(spool->read(batches[0])->events, lines(2));
        const std::optional<QString> sealed = spool->seal();
        QVERIFY(sealed);
        QCOMPARE(*sealed, spool->sealedBatches().last().id);
        QCOMPARE(spool->read(spool->sealedBatches().last())->account, QStringLiteral("b"));
        QCOMPARE(spool->seal(), std::nullopt);
    }

    void recovery_data()
    {
        QTest::addColumn<QByteArray>("leftover");
        QTest::addColumn<int>("sealedEvents"); // -1: deleted
        QTest::newRow("three events") << header(QString(), 1'700'000'000'000) + line(0) + '\n' + line(1) + '\n'
                + line(2) + '\n' << 3;
        QTest::newRow("header only") << header(QString(), 5) << -1;
        QTest::newRow("corrupt header") << QByteArray("{not json\n") + line(0) + '\n' << -1;
    }
    void recovery()
    {
        QFETCH(QByteArray, leftover);
        QFETCH(int, sealedEvents);
        QVERIFY(QDir().mkpath(m_dir));
        // Must be in place before makeSpool(), since the leftover is expected to be sealed or
        // deleted by the time the spool is built.
        writeFile(m_dir + QStringLiteral("/open.jsonl"), leftover);
        auto spool = makeSpool();
        QVERIFY(!QFile::exists(spool->openFilePath()));
        const auto batches = spool->sealedBatches();
        QCOMPARE(batches.size(), sealedEvents < 0 ? 0 : 1);
        if (sealedEvents >= 0) QCOMPARE(spool->read(batches[0])->events.size(), sealedEvents);
    }

    void invalidBatchesDisappear()
    {
        QVERIFY(QDir().mkpath(m_dir));
        const QString id = QStringLiteral("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        writeFile(m_dir + QStringLiteral("/batch-") + id + QStringLiteral(".jsonl"), "garbage\n" + line(0) + '\n');
        const QByteArray longHeader = QJsonDocument(QJsonObject{{"h", 1}, {"acct", QString(600, u'a')}, {"created", 1}})
                                          .toJson(QJsonDocument::Compact)
            + '\n';
        writeFile(m_dir + QStringLiteral("/batch-") + id.toUpper() + QStringLiteral(".jsonl"),
                  longHeader + line(0) + '\n');
        // A valid header without events still counts as a batch, unlike a leftover open file with
        // only a header. Its id also shows that the name need not hold a UUID.
        writeFile(m_dir + QStringLiteral("/batch-empty.jsonl"), header(QString(), 3));
        writeFile(m_dir + QStringLiteral("/notes.txt"), "ignored");
        auto spool = makeSpool();
        const auto batches = spool->sealedBatches();
        QCOMPARE(batches.size(), 1);
        QCOMPARE(batches[0].id, QStringLiteral("empty"));
        QVERIFY(spool->read(batches[0])->events.isEmpty());
        QCOMPARE(QDir(m_dir).entryList(QDir::Files).size(), 2);
    }

    void agedBatchesEvicted()
    {
        auto spool = makeSpool();
        spool->append(lines(1), QString());
        spool->seal();
        // One millisecond past the limit. The eviction count is read before sealedBatches(), so
        // listing the batches cannot be what removes the old one.
        m_now += 604800LL * 1000 + 1;
        spool->append(lines(1), QString());
        spool->seal();
        QCOMPARE(spool->evicted(), 1);
        QCOMPARE(spool->sealedBatches().size(), 1);
        QCOMPARE(spool->takeEvicted(), 1);
        QCOMPARE(spool->evicted(), 0);
    }

    void countCap()
    {
        auto spool = makeSpool(3);
        QStringList ids;
        for (int i = 0; i < 3; ++i) {
            spool->append(lines(1, i), QString());
            ids << *spool->seal();
            m_now += 1;
        }
        // With a cap of 3, the fourth batch pushes out the one created first, which leaves
        // ids.mid(1) in order of creation.
        spool->append(lines(1, 9), QString());
        ids << *spool->seal();
        QCOMPARE(spool->evicted(), 1);
        QStringList remaining;
        for (const auto& batch : spool->sealedBatches()) remaining << batch.id;
        QCOMPARE(remaining, ids.mid(1));
    }

    void resetRemovesEverything()
    {
        auto spool = makeSpool();
        spool->append(lines(3), QString());
        spool->seal();
        spool->append(lines(1), QString());
        spool->reset();
        QVERIFY(!QFileInfo::exists(m_dir));
        QVERIFY(spool->sealedBatches().isEmpty());
        QVERIFY(!spool->hasOpenEvents());
        // The same spool object must stay usable and create the deleted directory again.
        spool->append(lines(1), QString());
        QVERIFY(QFileInfo::exists(spool->openFilePath()));
    }
};

QTEST_APPLESS_MAIN(DiagSpoolTest)
#include "tst_diagspool.moc"
