/*
 * Runs one set of rules against the in-memory and the keychain key store, then checks what is
 * particular to each, to the link key and to the raw secret store below them. Calls are
 * asynchronous, so each goes through awaitTask before its result is looked at. Two kinds of state
 * outlive a case: the keyring items, which init() removes for the two key accounts, and the static
 * backend of SyncKeyStore, which a case depending on it sets for itself. The secret-tool helpers
 * play the part of a second program using the same keyring.
 */
#include "QuorrelCore/SyncKeyStoring.h"
#include "keys/KeychainSyncKeyStore.h"
#include "keys/LinkKeyStore.h"
#include "keys/SyncKeyStore.h"
#include "platform/SecretStore.h"

#include "AwaitTask.h"
#include <QProcess>
#include <QtTest>

namespace {

// Both keys have 32 bytes, a length save() accepts, and differ in content so that a replaced key
// can be told from a kept one.
const QByteArray firstKey(32, '1');
const QByteArray secondKey(32, '2');

std::shared_ptr<SyncKeyStoring> makeStore(const QString& kind)
{
    if (kind == u"memory") return std::make_shared<InMemorySyncKeyStore>();
    return std::make_shared<KeychainSyncKeyStore>(KeychainSyncKeyStore::account);
}

// Gives a null array both for a failed load and for no stored key. A case that must tell the two
// apart calls load() itself, as storeRules() does.
QByteArray loaded(SyncKeyStoring& store)
{
    auto stored = awaitTask(store.load());
    if (!stored || !stored->has_value()) return {};
    // Copies the bytes, since the view points into a result that ends with this function.
    return (*stored)->view().toByteArray();
}

// What the Secret Service itself holds for an account, read by another client.
QByteArray secretToolLookup(const QString& account)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("com.quorrel.mac"),
                QStringLiteral("user"), account});
    tool.waitForFinished(10000);
    return tool.readAllStandardOutput();
}

// Writes an item as another program would, in qtkeychain's form for binary data.
bool secretToolStore(const QString& account, const QByteArray& bytes)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("store"), QStringLiteral("--label=com.quorrel.mac"), QStringLiteral("xdg:schema"),
                QStringLiteral("org.qt.keychain"), QStringLiteral("server"), QStringLiteral("com.quorrel.mac"),
                QStringLiteral("user"), account, QStringLiteral("type"), QStringLiteral("base64")});
    // The tool reads the secret from standard input until end of file, so the channel has to be
    // closed or the tool would go on waiting. A 32-byte key goes over as 44 base64 characters.
    tool.write(bytes.toBase64());
    tool.closeWriteChannel();
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

bool secretToolClear(const QString& account)
{
    QProcess tool;
    // Two attributes suffice: the service matches items that have at least these, so the schema
    // and type added by secretToolStore() do not matter.
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("clear"), QStringLiteral("server"), QStringLiteral("com.quorrel.mac"),
                QStringLiteral("user"), account});
    return tool.waitForFinished(10000) && tool.exitCode() == 0;
}

} // namespace

// Qt Test runs the slots in the order declared and calls init() before each data row too, so both
// rows of storeRules() start with no stored key.
class TestKeyStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void storeRules_data();
    void storeRules();
    void inMemoryCopiesShareOneBox();
    void keychainItemsLiveInTheSecretService();
    void keychainReturnsAnyStoredLength();
    void keychainSeesChangesMadeElsewhere();
    void linkKeyIsCreatedOnceAndRepaired();
    void facadeForwardsToItsBackend();
    void secretStoreKeepsAnyItem();
};

void TestKeyStore::initTestCase()
{
    // Never touch the keyring of the person running the tests.
    if (qgetenv("TROV_IN_DBUS_SESSION") != "1")
        QFAIL("run through scripts/run-tests.sh (private D-Bus session with gnome-keyring)");
}

void TestKeyStore::init()
{
    // This relies on remove() succeeding when there is no item, which is the usual state here.
    for (const QString& account : {KeychainSyncKeyStore::account, KeychainSyncKeyStore::linkAccount})
        QVERIFY(awaitTask(SecretStore::remove(account)));
}

void TestKeyStore::cleanupTestCase() { init(); }

void TestKeyStore::storeRules_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("in memory") << "memory";
    QTest::newRow("secret service") << "keychain";
}

void TestKeyStore::storeRules()
{
    QFETCH(QString, kind);
    const auto store = makeStore(kind);

    // Nothing stored: no key, and removing it is fine.
    auto nothing = awaitTask(store->load());
    // The outer result says whether the load worked, the inner one whether there is a key; an
    // empty store is a success without a value.
    QVERIFY(nothing);
    QVERIFY(!nothing->has_value());
    QVERIFY(awaitTask(store->remove()));

    QVERIFY(awaitTask(store->save(firstKey)));
    QCOMPARE(loaded(*store), firstKey);

    // A wrong length is refused and the stored key stays.
    for (const QByteArray& wrong : {QByteArray(16, 'x'), QByteArray(33, 'x'), QByteArray()}) {
        // Tried with 16, 33 and 0 bytes. Loading after each refusal shows that the length is
        // tested before the stored key is touched.
        const auto refused = awaitTask(store->save(wrong));
        QVERIFY(!refused);
        QCOMPARE(refused.error(), SyncKeyStoreError::invalidKey);
        QCOMPARE(loaded(*store), firstKey);
    }

    // A second save replaces the first.
    QVERIFY(awaitTask(store->save(secondKey)));
    QCOMPARE(loaded(*store), secondKey);

    QVERIFY(awaitTask(store->remove()));
    QVERIFY(loaded(*store).isNull());
    QVERIFY(awaitTask(store->remove()));
}

// A save through one copy is seen by the other, and a removal through the copy empties the
// original; a separately made store shares nothing with them.
void TestKeyStore::inMemoryCopiesShareOneBox()
{
    InMemorySyncKeyStore store;
    InMemorySyncKeyStore copy = store;
    InMemorySyncKeyStore separate;
    QVERIFY(awaitTask(store.save(firstKey)));
    QCOMPARE(loaded(copy), firstKey);
    QVERIFY(loaded(separate).isNull());
    QVERIFY(awaitTask(copy.remove()));
    QVERIFY(loaded(store).isNull());
}

void TestKeyStore::keychainItemsLiveInTheSecretService()
{
    KeychainSyncKeyStore store;
    // The name is spelled out because it is part of where the key is kept: under another name,
    // keys saved earlier would no longer be found.
    QCOMPARE(store.accountName(), QStringLiteral("sync-key"));
    QVERIFY(awaitTask(store.save(firstKey)));
    // Another client of the Secret Service sees the item under our service and account.
    QVERIFY(!secretToolLookup(QStringLiteral("sync-key")).isEmpty());
    QVERIFY(awaitTask(store.save(secondKey)));
    QCOMPARE(loaded(store), secondKey);
    QVERIFY(awaitTask(store.remove()));
    QVERIFY(secretToolLookup(QStringLiteral("sync-key")).isEmpty());
    // Nothing was written into the home folder as a fallback.
    QVERIFY(!QFile::exists(QDir::homePath() + QStringLiteral("/.config/com.quorrel.mac")));
}

void TestKeyStore::keychainReturnsAnyStoredLength()
{
    // Written beneath the key store, because its save() would refuse 20 bytes. Loading does not
    // test the length, and hasKey() reports presence, not a usable key.
    QVERIFY(awaitTask(SecretStore::write(KeychainSyncKeyStore::account, QByteArray(20, 'w'))));
    KeychainSyncKeyStore store;
    QCOMPARE(loaded(store), QByteArray(20, 'w'));
    SyncKeyStore::setBackend(std::make_shared<KeychainSyncKeyStore>());
    QVERIFY(awaitTask(SyncKeyStore::hasKey()));
}

// The store keeps what it read, yet a key stored or removed by another program (trov-cli pair)
// is what the next load returns.
void TestKeyStore::keychainSeesChangesMadeElsewhere()
{
    KeychainSyncKeyStore store;
    QVERIFY(loaded(store).isNull());
    QVERIFY(secretToolStore(KeychainSyncKeyStore::account, firstKey));
    // News of another program's change may arrive late, so the load is repeated with the event
    // loop running until it matches or times out. The store's own writes further down get a single
    // try.
    QTRY_COMPARE(loaded(store), firstKey);
    QVERIFY(secretToolStore(KeychainSyncKeyStore::account, secondKey));
    QTRY_COMPARE(loaded(store), secondKey);
    QVERIFY(secretToolClear(KeychainSyncKeyStore::account));
    QTRY_VERIFY(loaded(store).isNull());
    // Its own writes are seen at once.
    QVERIFY(awaitTask(store.save(firstKey)));
    QCOMPARE(loaded(store), firstKey);
    QVERIFY(awaitTask(store.remove()));
    QVERIFY(loaded(store).isNull());
}

void TestKeyStore::linkKeyIsCreatedOnceAndRepaired()
{
    auto first = awaitTask(LinkKeyStore::loadOrCreate());
    QVERIFY(first);
    auto second = awaitTask(LinkKeyStore::loadOrCreate());
    QVERIFY(second);
    QVERIFY(*first == *second);
    QVERIFY(DeviceLink::publicKey(first->view()));

    // A damaged item (20 bytes) is replaced by a fresh 32-byte key.
    QVERIFY(awaitTask(SecretStore::write(KeychainSyncKeyStore::linkAccount, QByteArray(20, 'd'))));
    auto repaired = awaitTask(LinkKeyStore::loadOrCreate());
    QVERIFY(repaired);
    QVERIFY(!(*repaired == *first));
    // Reading the item back shows that the repaired key was saved as well as returned.
    KeychainSyncKeyStore linkStore(KeychainSyncKeyStore::linkAccount);
    QCOMPARE(loaded(linkStore), repaired->view().toByteArray());
    // The link key never goes through the replaceable sync-key backend.
    SyncKeyStore::setBackend(std::make_shared<InMemorySyncKeyStore>());
    // The backend just set is empty, so a link key taken from it would be a new one and differ
    // from the repaired key.
    auto again = awaitTask(LinkKeyStore::loadOrCreate());
    QVERIFY(again && *again == *repaired);
}

void TestKeyStore::facadeForwardsToItsBackend()
{
    // A null backend brings back the default keychain store, whatever an earlier case left set.
    SyncKeyStore::setBackend(nullptr);
    const auto initial = std::dynamic_pointer_cast<KeychainSyncKeyStore>(SyncKeyStore::backend());
    QVERIFY(initial);
    QCOMPARE(initial->accountName(), QStringLiteral("sync-key"));
    QVERIFY(!awaitTask(SyncKeyStore::hasKey()));

    auto memory = std::make_shared<InMemorySyncKeyStore>();
    SyncKeyStore::setBackend(memory);
    QVERIFY(!awaitTask(SyncKeyStore::hasKey()));
    QVERIFY(awaitTask(SyncKeyStore::save(firstKey)));
    QVERIFY(awaitTask(SyncKeyStore::hasKey()));
    QCOMPARE(loaded(*memory), firstKey);
    QCOMPARE(awaitTask(SyncKeyStore::save(QByteArray(16, 'x'))).error(), SyncKeyStoreError::invalidKey);
    // The keychain was not touched.
    KeychainSyncKeyStore keychain;
    QVERIFY(loaded(keychain).isNull());
    QVERIFY(awaitTask(SyncKeyStore::remove()));
    QVERIFY(!awaitTask(SyncKeyStore::hasKey()));
    SyncKeyStore::setBackend(nullptr);
}

// The store is shared by every secret of the program (the session too): any bytes, any account.
void TestKeyStore::secretStoreKeepsAnyItem()
{
    const QString account = QStringLiteral("trov-test-item");
    // Repeated 40 times, the 77 bytes make 3080, far longer than a key.
    const QByteArray session =
        QByteArray(R"({"access_token":"eyJ","refresh_token":"r","user":{"email":"ann@example.com"}})").repeated(40);
    // The zero byte at the start and the line end at the close would be lost if items were handled
    // as C strings or trimmed text. Written over the long item, these 8 bytes must also leave
    // nothing of it behind.
    const QByteArray binary = QByteArray::fromHex("00ff10e2809c0a0d");

    auto absent = awaitTask(SecretStore::read(account));
    QVERIFY(absent && !absent->has_value());
    QVERIFY(awaitTask(SecretStore::write(account, session)));
    QCOMPARE(awaitTask(SecretStore::read(account)).value()->view(), QByteArrayView(session));
    QVERIFY(awaitTask(SecretStore::write(account, binary)));
    QCOMPARE(awaitTask(SecretStore::read(account)).value()->view(), QByteArrayView(binary));
    // Other accounts are separate items.
    KeychainSyncKeyStore syncKeys;
    QVERIFY(loaded(syncKeys).isNull());
    // init() does not clear this account, so the case removes the item itself.
    QVERIFY(awaitTask(SecretStore::remove(account)));
    QVERIFY(!awaitTask(SecretStore::read(account))->has_value());
    QVERIFY(awaitTask(SecretStore::remove(account)));
}

// No window is needed, but the awaited tasks need the application object and its event loop.
QTEST_GUILESS_MAIN(TestKeyStore)
#include "tst_keystore.moc"
