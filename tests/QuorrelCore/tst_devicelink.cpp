/*
 * Checks how DeviceLink wraps a sync key for another device's public key and opens it with the
 * private key, and how SyncKeyMatch judges whether a key fits a set of payloads. Fixed key pairs
 * allow the derived public key to be compared with a published value. Sealing gives a different
 * result on each call, so those tests look at lengths, round trips and errors instead of fixed
 * output. Tests with a _data function run once for each row it adds.
 */
#include "QuorrelCore/DeviceLink.h"
#include "QuorrelCore/SyncKeyMatch.h"
#include "TrovCore/Base64.h"
#include "TrovCore/E2ECrypto.h"

#include <QtTest>

// Lets the error enum be a column of the data tables; QFETCH needs it as a metatype.
Q_DECLARE_METATYPE(DeviceLinkError)

namespace {

// RFC 7748, section 6.1.
const QByteArray alicePrivate = QByteArray::fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const QByteArray alicePublic = QByteArray::fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
// Bob's public key is not listed, because sealAndOpen derives it from this one.
const QByteArray bobPrivate = QByteArray::fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const QByteArray syncKey(32, 's');

QString base64(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

} // namespace

class TestDeviceLink : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void publicKeyOfKnownKey();
    void publicKeyRefusesWrongLength_data();
    void publicKeyRefusesWrongLength();
    void sealAndOpen();
    void sealErrors_data();
    void sealErrors();
    void openErrors_data();
    void openErrors();
    void keyDoesNotMatch_data();
    void keyDoesNotMatch();
};

void TestDeviceLink::publicKeyOfKnownKey()
{
    const QString text = *DeviceLink::publicKey(alicePrivate);
    QCOMPARE(text, base64(alicePublic));
    // 32 bytes make 11 groups of three, the last one padded, and each group gives 4 characters:
    // 44.
    QCOMPARE(text.size(), 44);
    // Deriving is repeatable, while two generated private keys must differ, as checked at the end.
    QCOMPARE(*DeviceLink::publicKey(alicePrivate), text);
    const auto generated = DeviceLink::generatePrivateKey();
    QCOMPARE(DeviceLink::publicKey(generated.view())->size(), 44);
    QVERIFY(!(DeviceLink::generatePrivateKey() == generated));
}

void TestDeviceLink::publicKeyRefusesWrongLength_data()
{
    QTest::addColumn<QByteArray>("privateKey");
    // 31 and 33 lie on both sides of the accepted length of 32, so neither a cut nor an overlong
    // key may pass.
    QTest::newRow("31 bytes") << alicePrivate.left(31);
    QTest::newRow("33 bytes") << alicePrivate + 'x';
    QTest::newRow("empty") << QByteArray();
}

void TestDeviceLink::publicKeyRefusesWrongLength()
{
    QFETCH(QByteArray, privateKey);
    QCOMPARE(DeviceLink::publicKey(privateKey).error(), DeviceLinkError::invalidKey);
}

void TestDeviceLink::sealAndOpen()
{
    const QString recipient = *DeviceLink::publicKey(bobPrivate);
    const QString first = *DeviceLink::seal(syncKey, recipient);
    const QString second = *DeviceLink::seal(syncKey, recipient);
    // The 92 packed bytes are 32 of ephemeral key, 32 of sealed sync key and 28 of nonce and tag
    // together. In base64 that is 31 groups of 4 characters: 124.
    QCOMPARE(first.size(), 124);
    QVERIFY(first != second);
    // The ephemeral key comes first, and its 256 bits fill 42 characters and part of the 43rd, so
    // this stretch covers it.
    QVERIFY(first.left(43) != second.left(43)); // fresh ephemeral key
    QCOMPARE(DeviceLink::open(first, bobPrivate)->view(), QByteArrayView(syncKey));
    QCOMPARE(DeviceLink::open(second, bobPrivate)->view(), QByteArrayView(syncKey));
    // Another device's link key does not open it.
    QCOMPARE(DeviceLink::open(first, alicePrivate).error(), DeviceLinkError::authenticationFailure);
    // The length of what is wrapped is not this layer's concern.
    const QByteArray packed = *Base64::decodeStrict(first);
    QCOMPARE(packed.size(), 92);
}

void TestDeviceLink::sealErrors_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<DeviceLinkError>("error");
    const QString recipient = base64(alicePublic);
    QTest::newRow("16-byte sync key, before the recipient is read")
        << QByteArray(16, 's') << QStringLiteral("not base64!") << DeviceLinkError::invalidKey;
    QTest::newRow("recipient not base64") << syncKey << QStringLiteral("not base64!") << DeviceLinkError::invalidKey;
    // The copy is needed because remove() changes the string in place, and the recipient is used
    // again below.
    QTest::newRow("recipient without padding")
        << syncKey << QString(recipient).remove(u'=') << DeviceLinkError::invalidKey;
    // The bytes fb ff encode to characters that differ between the two alphabets. Repeated 16
    // times they give 32 bytes, so the length is right and only the alphabet is wrong.
    QTest::newRow("recipient in the url alphabet")
        << syncKey
        << QString::fromLatin1(QByteArray::fromHex("fbff").repeated(16).toBase64(QByteArray::Base64UrlEncoding))
        << DeviceLinkError::invalidKey;
    // This text is valid base64, so it gets past decoding and fails on its size, which has an
    // error of its own.
    QTest::newRow("recipient of 31 bytes")
        << syncKey << base64(alicePublic.left(31)) << DeviceLinkError::incorrectKeySize;
    QTest::newRow("recipient of 33 bytes") << syncKey << base64(alicePublic + 'x') << DeviceLinkError::incorrectKeySize;
    QTest::newRow("low-order recipient") << syncKey << base64(QByteArray(32, '\0'))
                                         << DeviceLinkError::keyAgreementFailed;
}

void TestDeviceLink::sealErrors()
{
    QFETCH(QByteArray, key);
    QFETCH(QString, recipient);
    QFETCH(DeviceLinkError, error);
    QCOMPARE(DeviceLink::seal(key, recipient).error(), error);
}

void TestDeviceLink::openErrors_data()
{
    QTest::addColumn<QString>("wrapped");
    QTest::addColumn<QByteArray>("privateKey");
    QTest::addColumn<DeviceLinkError>("error");
    // Sealed for Alice, so her private key is the right one and each row fails only through the
    // one thing it spoils.
    const QByteArray packed = *Base64::decodeStrict(*DeviceLink::seal(syncKey, base64(alicePublic)));
    // Flips a single bit in a copy, leaving the packed bytes whole for the other rows. Going by
    // the layout, index 3 lies in the ephemeral key, 33 in the nonce, 50 in the ciphertext, and 91
    // is the last byte of the tag.
    auto changed = [&](qsizetype index) {
        QByteArray copy = packed;
        copy[index] = char(copy[index] ^ 0x04);
        return base64(copy);
    };
    // Key, nonce and tag alone take 92 - 32 = 60 bytes, which leaves no ciphertext and is refused
    // as malformed. With 61 bytes, in a row further down, the length passes and the failure comes
    // from authentication.
    QTest::newRow("60 bytes") << base64(packed.left(60)) << alicePrivate << DeviceLinkError::invalidWrappedKey;
    QTest::newRow("outside the alphabet")
        << base64(packed).replace(0, 1, u'*') << alicePrivate << DeviceLinkError::invalidWrappedKey;
    QTest::newRow("empty") << QString() << alicePrivate << DeviceLinkError::invalidWrappedKey;
    QTest::newRow("ephemeral key changed") << changed(3) << alicePrivate << DeviceLinkError::authenticationFailure;
    QTest::newRow("nonce changed") << changed(33) << alicePrivate << DeviceLinkError::authenticationFailure;
    QTest::newRow("ciphertext changed") << changed(50) << alicePrivate << DeviceLinkError::authenticationFailure;
    QTest::newRow("tag changed") << changed(91) << alicePrivate << DeviceLinkError::authenticationFailure;
    QTest::newRow("61 bytes") << base64(packed.left(61)) << alicePrivate << DeviceLinkError::authenticationFailure;
    QTest::newRow("private key of 31 bytes") << base64(packed) << alicePrivate.left(31) << DeviceLinkError::invalidKey;
    // Only the first 32 bytes are replaced. The key agreement itself fails, so the error differs
    // from that of the row with a changed ephemeral key.
    QTest::newRow("low-order ephemeral key")
        << base64(QByteArray(32, '\0') + packed.mid(32)) << alicePrivate << DeviceLinkError::keyAgreementFailed;
}

void TestDeviceLink::openErrors()
{
    QFETCH(QString, wrapped);
    QFETCH(QByteArray, privateKey);
    QFETCH(DeviceLinkError, error);
    QCOMPARE(DeviceLink::open(wrapped, privateKey).error(), error);
}

// A mismatch is expected only when at least one payload counts as sealed and the key opens none of
// them.
void TestDeviceLink::keyDoesNotMatch_data()
{
    QTest::addColumn<QStringList>("payloads");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("mismatch");
    const QByteArray key(32, 'k');
    const QString ours = *E2ECrypto::encrypt(QStringLiteral("ours"), key);
    const QString theirs = *E2ECrypto::encrypt(QStringLiteral("theirs"), QByteArray(32, 't'));
    QTest::newRow("empty list") << QStringList() << key << false;
    // None of these counts as sealed: the mark is "ENC2:" and must stand at the very start.
    QTest::newRow("only unsealed texts") << QStringList{"hello", "ENC:abc", "xENC2:"} << key << false;
    QTest::newRow("one under another key") << QStringList{theirs} << key << true;
    // One payload that opens is enough, even though it comes last, after others that do not.
    QTest::newRow("ours among others") << QStringList{theirs, "plain", theirs, ours} << key << false;
    // The prefix alone makes a payload count as sealed, so one that cannot be decoded still speaks
    // against the key.
    QTest::newRow("damaged only") << QStringList{"ENC2:####"} << key << true;
    // A key of the wrong length opens nothing, which is a mismatch here, but not in the next row,
    // where nothing is sealed.
    QTest::newRow("key of 31 bytes") << QStringList{ours} << QByteArray(31, 'k') << true;
    QTest::newRow("key of 31 bytes, nothing sealed") << QStringList{"plain"} << QByteArray(31, 'k') << false;
}

void TestDeviceLink::keyDoesNotMatch()
{
    QFETCH(QStringList, payloads);
    QFETCH(QByteArray, key);
    QFETCH(bool, mismatch);
    QCOMPARE(SyncKeyMatch::keyDoesNotMatch(payloads, key), mismatch);
}

// Runs the tests with a QCoreApplication, so no display is needed. The include after it brings in
// the meta-object code, which is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestDeviceLink)
#include "tst_devicelink.moc"
