#include "platform/HeapTrim.h"

#include <QFile>
#include <QThreadPool>
#include <QtConcurrent>
#include <QtTest>

#include <QTemporaryFile>

#include <cstring>
#include <sys/mman.h>

using namespace std::chrono_literals;

namespace {

// Memory this process wrote and holds alone, as the kernel counts it: the heaps among it. Clean
// pages are left out: a library's pages count as private only while no other process maps them,
// which changes as other programs (tests run beside this one) start and end.
qint64 privateDirtyKiB()
{
    QFile rollup(QStringLiteral("/proc/self/smaps_rollup"));
    if (!rollup.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        if (line.startsWith("Private_Dirty:")) return line.simplified().split(' ').value(1).toLongLong();
    }
    return -1;
}

// The resident KiB of the mapping that starts at `start`, as /proc/self/smaps counts them.
qint64 residentKiBOfMapping(const void* start)
{
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly)) return -1;
    const QByteArray head = QByteArray::number(quintptr(start), 16) + '-';
    bool inMapping = false;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (line.startsWith(head)) inMapping = true;
        else if (inMapping && line.startsWith("Rss:")) return line.simplified().split(' ').value(1).toLongLong();
    }
    return -1;
}

constexpr qsizetype mappedBytes = 4 * 1024 * 1024;

// A file of `mappedBytes` whose every byte says where it is, so that a byte read back wrong shows.
QByteArray patternedBytes()
{
    QByteArray bytes(mappedBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char((i / 4096 + i) & 0xff);
    return bytes;
}

} // namespace

class HeapTrimTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { HeapTrim::keepOneHeap(); } // as the application does

    // As screenshots read and decoded on a worker thread: large blocks of several sizes, used and
    // freed there. Once a larger block was freed, glibc serves smaller ones from the heap and
    // keeps them there when freed (8 MB here) until the trim.
    void blocksFreedOnAWorkerAreReturned()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the address sanitizer brings its own allocator");
#endif
        QThreadPool worker;
        worker.setMaxThreadCount(1);
        worker.setExpiryTimeout(-1); // the same thread throughout, as the clipboard reader's
        QtConcurrent::run(&worker, [] {}).waitForFinished();
        const qint64 before = privateDirtyKiB();
        QVERIFY(before > 0);

        for (int round = 1; round <= 4; ++round) {
            const qsizetype size = (round == 1 ? 16 : 8) * 1024 * 1024;
            const bool used = QtConcurrent::run(&worker, [round, size] {
                                  QByteArray block(size, Qt::Uninitialized);
                                  std::memset(block.data(), round, size_t(block.size()));
                                  return block.at(block.size() - 1) == char(round);
                              }).result();
            QVERIFY(used);
        }

        HeapTrim trim(10ms);
        QSignalSpy trimmed(&trim, &HeapTrim::trimmed);
        trim.schedule();
        QVERIFY(trim.isScheduled());
        QVERIFY(trimmed.wait());
        const qint64 grown = privateDirtyKiB() - before;
        qInfo("private memory %lld KiB above the start after the trim", grown);
        QVERIFY2(grown < 2 * 1024, qPrintable(QStringLiteral("%1 KiB kept").arg(grown)));
    }

    // As a library's code: a read-only private view of a file, read through. Its pages leave the
    // process, and reading them again gives the file's bytes.
    void readOnlyFilePagesAreUnmappedAndReadBack()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        const QByteArray expected = patternedBytes();
        QCOMPARE(file.write(expected), expected.size());
        QVERIFY(file.flush());
        void* view = mmap(nullptr, mappedBytes, PROT_READ, MAP_PRIVATE, file.handle(), 0);
        QVERIFY(view != MAP_FAILED);
        const auto unmapView = qScopeGuard([view] { munmap(view, mappedBytes); });
        QCOMPARE(QByteArrayView(static_cast<const char*>(view), mappedBytes), QByteArrayView(expected));
        QCOMPARE(residentKiBOfMapping(view), mappedBytes / 1024);

        QVERIFY(HeapTrim::releaseStartupPages() >= mappedBytes / 1024);
        QCOMPARE(residentKiBOfMapping(view), 0);
        QCOMPARE(QByteArrayView(static_cast<const char*>(view), mappedBytes), QByteArrayView(expected));
    }

    // As relocated data that the loader made read-only: a private view of a file, changed, then
    // protected. Unmapping its pages would bring back the file's bytes instead of the changed ones.
    void changedReadOnlyPagesStay()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        const QByteArray original = patternedBytes();
        QCOMPARE(file.write(original), original.size());
        QVERIFY(file.flush());
        void* view = mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.handle(), 0);
        QVERIFY(view != MAP_FAILED);
        const auto unmapView = qScopeGuard([view] { munmap(view, mappedBytes); });
        auto* bytes = static_cast<char*>(view);
        for (qsizetype page = 0; page < mappedBytes; page += 4096) bytes[page] = char(~bytes[page]);
        QCOMPARE(mprotect(view, mappedBytes, PROT_READ), 0);
        QByteArray changed = original;
        for (qsizetype page = 0; page < mappedBytes; page += 4096) changed[page] = char(~changed[page]);

        HeapTrim::releaseStartupPages();
        QCOMPARE(residentKiBOfMapping(view), mappedBytes / 1024);
        QCOMPARE(QByteArrayView(bytes, mappedBytes), QByteArrayView(changed));
    }

    // Work that goes on pushes the trim back; it runs once, after the last of it.
    void trimsOnceAfterTheLastWork()
    {
        HeapTrim trim(80ms);
        QSignalSpy trimmed(&trim, &HeapTrim::trimmed);
        for (int i = 0; i < 5; ++i) {
            trim.schedule();
            QTest::qWait(30);
        }
        QCOMPARE(trimmed.size(), 0);
        QTRY_COMPARE(trimmed.size(), 1);
        QTest::qWait(150);
        QCOMPARE(trimmed.size(), 1);
    }
};

QTEST_GUILESS_MAIN(HeapTrimTest)
#include "tst_heaptrim.moc"
