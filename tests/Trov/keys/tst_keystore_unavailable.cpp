/*
 * Calls each key operation where no Secret Service answers and expects an error instead of a
 * fallback, then searches the test home for files left behind.
 */
#include "keys/KeychainSyncKeyStore.h"
#include "keys/LinkKeyStore.h"
#include "keys/SyncKeyStore.h"

#include "TestHome.h"

#include "AwaitTask.h"
#include <QDirIterator>
#include <QtTest>

// Without a Secret Service every key operation fails with keychainFailed, and no secret
// ends up in a file instead.
class TestKeyStoreUnavailable : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyOperationFails();
};

void TestKeyStoreUnavailable::everyOperationFails()
{
    // Made before the first store call, so the search at the end covers what all the operations
    // did.
    TestHome home;
    KeychainSyncKeyStore store;
    const auto loaded = awaitTask(store.load());
    QVERIFY(!loaded);
    QCOMPARE(loaded.error(), SyncKeyStoreError::keychainFailed);
    QCOMPARE(awaitTask(store.save(QByteArray(32, 'k'))).error(), SyncKeyStoreError::keychainFailed);
    QCOMPARE(awaitTask(store.remove()).error(), SyncKeyStoreError::keychainFailed);
    // The length test still comes first.
    QCOMPARE(awaitTask(store.save(QByteArray(16, 'k'))).error(), SyncKeyStoreError::invalidKey);

    const auto link = awaitTask(LinkKeyStore::loadOrCreate());
    QVERIFY(!link);
    QCOMPARE(link.error(), SyncKeyStoreError::keychainFailed);
    // hasKey() has no error to give: a failed load counts as no key.
    QVERIFY(!awaitTask(SyncKeyStore::hasKey()));

    // Hidden entries are included because settings folders such as .config start with a dot.
    QDirIterator files(home.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    QVERIFY2(!files.hasNext(), qPrintable(files.hasNext() ? files.next() : QString()));
}

QTEST_GUILESS_MAIN(TestKeyStoreUnavailable)
#include "tst_keystore_unavailable.moc"
