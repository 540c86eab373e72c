/*
 * Checks sealing text and bytes under a 32-byte key, the text and link forms of that key, and
 * reading an older payload form. A sealed text is "ENC2:" followed by the base64 of a 12-byte
 * nonce, the ciphertext and a 16-byte tag; the offsets and lengths in the rows rest on that
 * layout. Tests either seal with E2ECrypto and open the result again, or pass in fixed or damaged
 * input and compare the error. Old payloads are built here directly with OpenSSL and given to
 * LegacyPayload, which hands back its input when it cannot open it. The test class holds no
 * fields, so each slot can run alone.
 */
#include "TrovCore/Base64.h"
#include "TrovCore/E2ECrypto.h"
#include "TrovCore/LegacyPayload.h"

#include <QCryptographicHash>
#include <QtTest>

#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

// Lets the error enum be the type of a test data column.
Q_DECLARE_METATYPE(E2ECryptoError)

// Key material is copied only on purpose (copy()) and cannot be streamed into a log.
static_assert(!std::is_copy_constructible_v<SyncKey> && !std::is_copy_assignable_v<SyncKey>);
// With copying ruled out, keys are handed on by moving, and that step must not be able to throw
// halfway.
static_assert(std::is_nothrow_move_constructible_v<SyncKey>);
static_assert(!std::is_copy_constructible_v<SecretBytes> && !std::is_copy_assignable_v<SecretBytes>);
// Satisfied when streaming the type into QDebug compiles. A stream operator, or an implicit
// conversion to something streamable, added later to a key type therefore stops the build at the
// assertion below.
template <typename T>
concept Loggable = requires(QDebug debug, const T& value)
{
    debug << value;
};
// QByteArray is the control case: without it, a concept that is false for all types would pass the
// two negated checks unnoticed.
static_assert(!Loggable<SyncKey> && !Loggable<SecretBytes> && Loggable<QByteArray>);

namespace {

QByteArray bytes(int count, char fill) { return QByteArray(count, fill); }
// The default fill gives the tests one common key, so a payload sealed in a _data slot opens in
// the test slot that calls key32() again. Pass another fill, such as 'o', for a key of the right
// length that does not match.
QByteArray key32(char fill = 'k') { return bytes(32, fill); }

// Takes the array by value, so the write detaches from the caller's data and one sealed array can
// serve several rows. XOR with 1 changes the byte whatever its value was; the index must lie
// inside the array.
QByteArray flipped(QByteArray data, qsizetype index)
{
    data[index] = char(data[index] ^ 0x01);
    return data;
}

// AES-256-CBC with PKCS#7 under SHA-256 of the installation id, IV in front: the old payload form.
QString legacyPayload(const QString& plain, const QString& installationID, const QByteArray& iv)
{
    // SHA-256 yields 32 bytes, exactly the AES-256 key size, so an installation id of any length
    // will do.
    const QByteArray key = QCryptographicHash::hash(installationID.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray input = plain.toUtf8();
    // PKCS#7 adds 1 to 16 bytes, a full block even when the input already fills its last one: 16
    // bytes become 32. The 16 spare bytes cover that largest case.
    QByteArray out(input.size() + 16, Qt::Uninitialized);
    int written = 0;
    int finalWritten = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // OpenSSL reads 32 key bytes and 16 IV bytes through these bare pointers without knowing the
    // array sizes, so iv must hold 16 bytes.
    EVP_EncryptInit_ex2(context, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(input.data()), int(input.size()));
    // The update call writes whole blocks only; the padded rest has to follow directly after them.
    // For 5 input bytes written is 0 and the final call adds 16.
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &finalWritten);
    EVP_CIPHER_CTX_free(context);
    // Cuts the unused spare room, which is uninitialised: 5 input bytes give a 21-byte buffer, of
    // which 16 are kept.
    out.truncate(written + finalWritten);
    return QStringLiteral("ENC:") + QString::fromLatin1((iv + out).toBase64());
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name without that ending, which then runs once per row, so the
// two names must stay in step.
class TestE2ECrypto : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void wrongKeyLengthFailsEverything_data();
    void wrongKeyLengthFailsEverything();
    void sealsAndOpensText_data();
    void sealsAndOpensText();
    void emptyTextIsNotSealed();
    void freshNonceEverySealing();
    void forkedChildDrawsOtherNonces();
    void knownAnswers_data();
    void knownAnswers();
    void shortOrDamagedSealedBytes_data();
    void shortOrDamagedSealedBytes();
    void payloadFormErrors_data();
    void payloadFormErrors();
    void openedBytesMustBeUtf8();
    void keyTextRoundTrip();
    void keyMaterialLeavesNothingBehindWhenMoved();
    void decodeSyncKey_data();
    void decodeSyncKey();
    void pairingLinkRoundTrip();
    void parsePairingURL_data();
    void parsePairingURL();
    void strictBase64_data();
    void strictBase64();
    void legacyOpens();
    void legacyLeavesOthersUnchanged_data();
    void legacyLeavesOthersUnchanged();
};

void TestE2ECrypto::wrongKeyLengthFailsEverything_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("31 bytes") << bytes(31, 'k');
    QTest::newRow("33 bytes") << bytes(33, 'k');
    QTest::newRow("empty") << QByteArray();
}

void TestE2ECrypto::wrongKeyLengthFailsEverything()
{
    QFETCH(QByteArray, key);
    // Sealed with a good key, so that when decryptBytes refuses it below, the key is the only
    // thing wrong.
    const auto sealed = *E2ECrypto::encryptBytes("data", key32());
    QCOMPARE(E2ECrypto::encryptBytes("data", key).error(), E2ECryptoError::invalidKey);
    QCOMPARE(E2ECrypto::decryptBytes(sealed, key).error(), E2ECryptoError::invalidKey);
    QCOMPARE(E2ECrypto::encrypt(QStringLiteral("text"), key).error(), E2ECryptoError::invalidKey);
    // The payload is malformed as well, and still the key error is expected: decrypt has to test
    // the key length before it looks at the form.
    QCOMPARE(E2ECrypto::decrypt(u"no prefix at all", key).error(), E2ECryptoError::invalidKey);
    QCOMPARE(E2ECrypto::encodeSyncKey(key).error(), E2ECryptoError::invalidKey);
    QCOMPARE(E2ECrypto::pairingURL(key).error(), E2ECryptoError::invalidKey);
}

void TestE2ECrypto::sealsAndOpensText_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QStringLiteral("hello");
    QTest::newRow("one character") << QStringLiteral("x");
    QTest::newRow("non-ascii") << QStringLiteral("Grüße, 東京 🚀");
    // A decoder that takes a leading U+FEFF for an encoding mark would drop it. Here it belongs to
    // the text and must come back.
    QTest::newRow("leading byte-order mark") << QStringLiteral("\uFEFFmarked");
    // Two UTF-8 bytes per character make 10000 bytes, so a length counted in characters would show
    // up in the size check.
    QTest::newRow("long") << QString(5000, u'é');
}

void TestE2ECrypto::sealsAndOpensText()
{
    QFETCH(QString, text);
    // view() refers to the bytes inside the key object, so the key has to stay alive while the
    // view is in use.
    const auto key = E2ECrypto::generateSyncKey();
    const auto payload = E2ECrypto::encrypt(text, key.view());
    QVERIFY(payload);
    QVERIFY(payload->startsWith(u"ENC2:"));
    // Sealing works on UTF-8 bytes, so the expected length counts those and not the QString's
    // characters.
    const qsizetype n = text.toUtf8().size();
    // The 5 is the prefix, 28 is nonce plus tag, and adding 2 before dividing by 3 rounds up to
    // whole base64 groups. For "hello" n is 5: (5 + 28 + 2) / 3 = 11 groups, 44 characters, 49
    // with the prefix.
    QCOMPARE(payload->size(), 5 + 4 * ((n + 28 + 2) / 3));
    QCOMPARE(*E2ECrypto::decrypt(*payload, key.view()), text);
    // The temporary key lives until the end of the whole expression, so its view is still valid
    // during the call. A second random key has the right length and fails only at the tag.
    QCOMPARE(E2ECrypto::decrypt(*payload, E2ECrypto::generateSyncKey().view()).error(), E2ECryptoError::decryptFailed);
}

void TestE2ECrypto::emptyTextIsNotSealed()
{
    QCOMPARE(E2ECrypto::encrypt(QString(), key32()).error(), E2ECryptoError::invalidCiphertext);
    // The empty-text test comes before the key test.
    QCOMPARE(E2ECrypto::encrypt(QString(), bytes(3, 'k')).error(), E2ECryptoError::invalidCiphertext);
    QCOMPARE(E2ECrypto::encryptBytes(QByteArray(), key32()).error(), E2ECryptoError::invalidCiphertext);
}

void TestE2ECrypto::freshNonceEverySealing()
{
    const auto first = *E2ECrypto::encrypt(QStringLiteral("same"), key32());
    const auto second = *E2ECrypto::encrypt(QStringLiteral("same"), key32());
    // Text and key are equal, so only a new nonce can make the payloads differ. GCM loses its
    // protection if a nonce is used twice under one key.
    QVERIFY(first != second);
    QCOMPARE(*E2ECrypto::decrypt(first, key32()), *E2ECrypto::decrypt(second, key32()));
}

// A forked child starts with a copy of the parent's memory, including nonces drawn in advance. If
// it went on using that copy, parent and child would seal under the same nonce. The child sends
// its nonce back through a pipe for comparison.
void TestE2ECrypto::forkedChildDrawsOtherNonces()
{
    // Has to come before the fork; with nothing drawn yet there would be no shared stock for the
    // child to inherit.
    QVERIFY(E2ECrypto::encryptBytes("warm up", key32())); // this thread now holds drawn nonces
    int channel[2];
    QVERIFY(pipe(channel) == 0);
    const pid_t child = fork();
    if (child == 0) {
        // The child's first sealing after the fork, matched by the parent's first one below: these
        // are the two that would collide if both took the next nonce from the same copied stock.
        const auto sealed = E2ECrypto::encryptBytes("child", key32());
        // Sends only the nonce, the first 12 sealed bytes. _exit leaves without running exit
        // handlers or flushing the copied output buffers, so the child neither goes on with the
        // test run nor prints the parent's pending output again.
        _exit(sealed && write(channel[1], sealed->constData(), 12) == 12 ? 0 : 1);
    }
    // While the parent holds a write end, read would wait forever if the child died without
    // writing. With it closed, read returns 0 and the length check reports the failure.
    close(channel[1]);
    const QByteArray parentNonce = E2ECrypto::encryptBytes("parent", key32())->left(12);
    char childNonce[12] = {};
    const ssize_t received = read(channel[0], childNonce, sizeof childNonce);
    close(channel[0]);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QCOMPARE(received, ssize_t(12));
    QVERIFY(parentNonce != QByteArray(childNonce, 12));
}

// AES-256-GCM test cases 13 and 14 of the GCM submission (all-zero key and nonce).
void TestE2ECrypto::knownAnswers_data()
{
    QTest::addColumn<QByteArray>("sealed");
    QTest::addColumn<QByteArray>("plain");
    // The array is only nonce and tag, the shortest that can be opened. encryptBytes refuses empty
    // input, so this case can come only from a fixed vector.
    QTest::newRow("empty plain text, 28 bytes")
        << QByteArray::fromHex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b") << QByteArray();
    // 44 bytes: 12 of nonce, 16 of ciphertext, 16 of tag.
    QTest::newRow("one zero block") << QByteArray::fromHex(
        "000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")
                                    << QByteArray(16, '\0');
}

void TestE2ECrypto::knownAnswers()
{
    QFETCH(QByteArray, sealed);
    QFETCH(QByteArray, plain);
    const QByteArray zeroKey(32, '\0');
    QCOMPARE(*E2ECrypto::decryptBytes(sealed, zeroKey), plain);
    // Runs for the 28-byte row only: the text form must open to an empty string too, although
    // encrypt would refuse to seal one.
    if (plain.isEmpty())
        QCOMPARE(*E2ECrypto::decrypt(QStringLiteral("ENC2:") + Base64::encode(sealed), zeroKey), QString());
}

void TestE2ECrypto::shortOrDamagedSealedBytes_data()
{
    QTest::addColumn<QByteArray>("sealed");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<E2ECryptoError>("error");
    // 16 plain bytes seal to 44: nonce at 0 to 11, ciphertext at 12 to 27, tag at 28 to 43. The
    // changed offsets below pick one byte from each part.
    const QByteArray sealed = *E2ECrypto::encryptBytes("some plain bytes", key32());
    // One byte less than nonce and tag need, so it is refused by length, before any decryption;
    // hence the different error.
    QTest::newRow("27 bytes") << sealed.left(27) << key32() << E2ECryptoError::invalidCiphertext;
    QTest::newRow("empty") << QByteArray() << key32() << E2ECryptoError::invalidCiphertext;
    QTest::newRow("nonce changed") << flipped(sealed, 0) << key32() << E2ECryptoError::decryptFailed;
    QTest::newRow("ciphertext changed") << flipped(sealed, 12) << key32() << E2ECryptoError::decryptFailed;
    QTest::newRow("tag changed") << flipped(sealed, sealed.size() - 1) << key32() << E2ECryptoError::decryptFailed;
    // The remaining 43 bytes are long enough to try. The last 16 of them are then taken as the
    // tag, which no longer fits.
    QTest::newRow("truncated by one") << sealed.chopped(1) << key32() << E2ECryptoError::decryptFailed;
    QTest::newRow("other key") << sealed << key32('o') << E2ECryptoError::decryptFailed;
}

void TestE2ECrypto::shortOrDamagedSealedBytes()
{
    QFETCH(QByteArray, sealed);
    QFETCH(QByteArray, key);
    QFETCH(E2ECryptoError, error);
    QCOMPARE(E2ECrypto::decryptBytes(sealed, key).error(), error);
}

void TestE2ECrypto::payloadFormErrors_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<E2ECryptoError>("error");
    // 6 plain bytes plus 28 make 34, which base64 writes as 48 characters ending in "==". The row
    // that removes the padding needs such a length.
    const QString good = *E2ECrypto::encrypt(QStringLiteral("hello!"), key32()); // 34 sealed bytes: padded
    const QString body = good.mid(5);
    QTest::newRow("lower-case prefix") << QStringLiteral("enc2:") + body << E2ECryptoError::invalidCiphertext;
    QTest::newRow("no prefix") << body << E2ECryptoError::invalidCiphertext;
    QTest::newRow("prefix later in the text") << QStringLiteral("x") + good << E2ECryptoError::invalidCiphertext;
    QTest::newRow("plain text") << QStringLiteral("hello") << E2ECryptoError::invalidCiphertext;
    // "hello" seals to 33 bytes, which need no padding, so the two base64 alphabets differ only in
    // '+' and '/'. Nonces are random, so sealing is repeated until one of these appears; otherwise
    // both forms would be the same text and the row would be accepted.
    QByteArray urlSafe;
    do {
        urlSafe = *E2ECrypto::encryptBytes("hello", key32());
    } while (!urlSafe.toBase64().contains('+') && !urlSafe.toBase64().contains('/'));
    QTest::newRow("base64url alphabet") << QStringLiteral("ENC2:")
            + QString::fromLatin1(urlSafe.toBase64(QByteArray::Base64UrlEncoding))
                                        << E2ECryptoError::invalidCiphertext;
    QTest::newRow("character outside the alphabet")
        << good.left(10) + u'*' + good.mid(11) << E2ECryptoError::invalidCiphertext;
    QTest::newRow("line break inside") << good.left(20) + u'\n' + good.mid(20) << E2ECryptoError::invalidCiphertext;
    QTest::newRow("padding removed") << QString(good).remove(u'=') << E2ECryptoError::invalidCiphertext;
    QTest::newRow("prefix only") << QStringLiteral("ENC2:") << E2ECryptoError::invalidCiphertext;
    QTest::newRow("27 bytes") << QStringLiteral("ENC2:") + Base64::encode(QByteArray(27, 'a'))
                              << E2ECryptoError::invalidCiphertext;
    // Offset 30 lies in the tag, which covers 18 to 33 of the 34 bytes. The base64 is encoded
    // afresh and well formed, so the failure comes from decryption and not from the form.
    QTest::newRow("tag damaged") << QStringLiteral("ENC2:") + Base64::encode(flipped(*Base64::decodeStrict(body), 30))
                                 << E2ECryptoError::decryptFailed;
}

void TestE2ECrypto::payloadFormErrors()
{
    QFETCH(QString, payload);
    QFETCH(E2ECryptoError, error);
    QCOMPARE(E2ECrypto::decrypt(payload, key32()).error(), error);
}

void TestE2ECrypto::openedBytesMustBeUtf8()
{
    // Three ways to break UTF-8: bytes that occur in no sequence, a two-byte lead with nothing
    // after it, and an encoded surrogate (U+D800). encrypt takes a QString and cannot produce
    // these, so encryptBytes seals them and the prefix is added by hand.
    for (const QByteArray& invalid : {QByteArray("\xff\xfe"), QByteArray("ok\xc3"), QByteArray("\xed\xa0\x80")}) {
        const auto sealed = *E2ECrypto::encryptBytes(invalid, key32());
        QCOMPARE(E2ECrypto::decrypt(QStringLiteral("ENC2:") + Base64::encode(sealed), key32()).error(),
                 E2ECryptoError::decryptFailed);
    }
}

void TestE2ECrypto::keyTextRoundTrip()
{
    // Random keys are repeated so that bits which standard base64 would write as '+' or '/' are
    // sure to turn up in practice.
    for (int i = 0; i < 200; ++i) {
        const auto key = E2ECrypto::generateSyncKey();
        const QString text = *E2ECrypto::encodeSyncKey(key.view());
        // 32 bytes are ten groups of three plus two bytes: 40 characters and 3 more, with the '='
        // left out.
        QCOMPARE(text.size(), 43);
        QVERIFY(!text.contains(u'+') && !text.contains(u'/') && !text.contains(u'='));
        QVERIFY(*E2ECrypto::decodeSyncKey(text) == key);
    }
}

void TestE2ECrypto::keyMaterialLeavesNothingBehindWhenMoved()
{
    SyncKey key = *SyncKey::fromBytes(key32());
    const SyncKey moved = std::move(key);
    QCOMPARE(moved.view(), QByteArrayView(key32()));
    // The moved-from key keeps its 32 bytes but they must read as zero, so no second copy of the
    // key stays in memory.
    QCOMPARE(key.view(), QByteArrayView(QByteArray(32, '\0'))); // NOLINT(bugprone-use-after-move)
    QVERIFY(moved.copy() == moved);
    QVERIFY(!SyncKey::fromBytes(QByteArray(31, 'k')));

    SecretBytes secret(QByteArrayView("twenty bytes, really"));
    SecretBytes taken = std::move(secret);
    QCOMPARE(taken.view(), QByteArrayView("twenty bytes, really"));
    // Unlike SyncKey, whose length is fixed, a moved-from SecretBytes becomes empty.
    QCOMPARE(secret.size(), 0); // NOLINT(bugprone-use-after-move)
}

void TestE2ECrypto::decodeSyncKey_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    const QByteArray key = QByteArray::fromHex("fbff3e00112233445566778899aabbccddeeff00112233445566778899aabbff");
    const QString standard = QString::fromLatin1(key.toBase64());
    // Guards the sample itself. Its first bytes fb ff 3e encode as "+/8+", so the standard form
    // differs from the key text in alphabet as well as in padding.
    QVERIFY(standard.contains(u'+') && standard.contains(u'/') && standard.endsWith(u'='));
    QTest::newRow("key text") << *E2ECrypto::encodeSyncKey(key) << true;
    QTest::newRow("standard with padding") << standard << true;
    QTest::newRow("standard without padding") << QString(standard).remove(u'=') << true;
    // 45 leaves a remainder of 1 when divided by 4, a length that no base64 text can have.
    QTest::newRow("45 characters") << standard.left(43) + QStringLiteral("AA") << false;
    // Well-formed base64 of 32 characters: the size that counts is that of the decoded bytes, not
    // of the text.
    QTest::newRow("24 bytes") << QString::fromLatin1(QByteArray(24, 'x').toBase64()) << false;
    QTest::newRow("48 bytes") << QString::fromLatin1(QByteArray(48, 'x').toBase64()) << false;
    QTest::newRow("surrounding space is not trimmed") << QStringLiteral(" ") + *E2ECrypto::encodeSyncKey(key) << false;
    QTest::newRow("character outside the alphabet")
        << QStringLiteral("*") + E2ECrypto::encodeSyncKey(key)->mid(1) << false;
    QTest::newRow("empty") << QString() << false;
}

void TestE2ECrypto::decodeSyncKey()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    const auto key = E2ECrypto::decodeSyncKey(text);
    QCOMPARE(key.has_value(), valid);
    if (valid)
        QCOMPARE(
            key->view(),
            QByteArrayView(QByteArray::fromHex("fbff3e00112233445566778899aabbccddeeff00112233445566778899aabbff")));
    else
        QCOMPARE(key.error(), E2ECryptoError::invalidKey);
}

void TestE2ECrypto::pairingLinkRoundTrip()
{
    const auto key = E2ECrypto::generateSyncKey();
    const QUrl link = *E2ECrypto::pairingURL(key.view());
    QCOMPARE(link.toString(), QStringLiteral("quorrel://pair?v=2&k=") + *E2ECrypto::encodeSyncKey(key.view()));
    QVERIFY(*E2ECrypto::parsePairingURL(link.toString()) == key);
}

void TestE2ECrypto::parsePairingURL_data()
{
    QTest::addColumn<QString>("link");
    // Adding 1 keeps an error whose enum value is 0 apart from the 0 that stands for success.
    QTest::addColumn<int>("outcome"); // 0 = the key, otherwise the error + 1
    const QString k = *E2ECrypto::encodeSyncKey(key32());
    const QString other = *E2ECrypto::encodeSyncKey(key32('o'));
    const int ok = 0;
    const int badLink = int(E2ECryptoError::invalidPairingURL) + 1;
    const int badKey = int(E2ECryptoError::invalidKey) + 1;
    QTest::newRow("link") << QStringLiteral("quorrel://pair?v=2&k=") + k << ok;
    QTest::newRow("k before v") << QStringLiteral("quorrel://pair?k=%1&v=2").arg(k) << ok;
    QTest::newRow("two k items: the first counts")
        << QStringLiteral("quorrel://pair?v=2&k=%1&k=%2").arg(k, other) << ok;
    QTest::newRow("extra items ignored") << QStringLiteral("quorrel://pair?x=1&v=2&k=%1").arg(k) << ok;
    QTest::newRow("standard base64 key") << QStringLiteral("quorrel://pair?v=2&k=")
            + QString::fromLatin1(key32().toBase64())
                                         << ok;
    // Writes the first character of k as its hex code: 'a' becomes "%61". The value has to be
    // percent-decoded before it is read as base64.
    QTest::newRow("percent-encoded key") << QStringLiteral("quorrel://pair?v=2&k=%")
            + QString::number(k[0].unicode(), 16)
            + k.mid(1) << ok;
    QTest::newRow("v is 1") << QStringLiteral("quorrel://pair?v=1&k=") + k << badLink;
    // The first v decides, just as the first k does above, so a later v=2 cannot repair the link.
    QTest::newRow("second v ignored") << QStringLiteral("quorrel://pair?v=1&v=2&k=") + k << badLink;
    QTest::newRow("no v") << QStringLiteral("quorrel://pair?k=") + k << badLink;
    // An empty k counts as a broken link, not as a bad key; the key error is for a k that has text
    // but gives no 32-byte key.
    QTest::newRow("empty k") << QStringLiteral("quorrel://pair?v=2&k=") << badLink;
    QTest::newRow("no k") << QStringLiteral("quorrel://pair?v=2") << badLink;
    QTest::newRow("no query") << QStringLiteral("quorrel://pair") << badLink;
    // QUrl lower-cases host and scheme while parsing, so this row and the next can be refused only
    // by looking at the text as it was given.
    QTest::newRow("capital P in host") << QStringLiteral("quorrel://Pair?v=2&k=") + k << badLink;
    QTest::newRow("capital Q in scheme") << QStringLiteral("Quorrel://pair?v=2&k=") + k << badLink;
    QTest::newRow("other scheme") << QStringLiteral("https://pair?v=2&k=") + k << badLink;
    QTest::newRow("other host") << QStringLiteral("quorrel://pairs?v=2&k=") + k << badLink;
    QTest::newRow("no host") << QStringLiteral("quorrel:pair?v=2&k=") + k << badLink;
    // The expected beginning occurs inside the query, so finding it somewhere in the text is not
    // enough.
    QTest::newRow("no host, link-like query") << QStringLiteral("quorrel:pair?x=quorrel://pair&v=2&k=") + k << badLink;
    QTest::newRow("path instead of host") << QStringLiteral("quorrel:///pair?v=2&k=") + k << badLink;
    QTest::newRow("user and port around the host") << QStringLiteral("quorrel://me@pair:1?v=2&k=") + k << ok;
    QTest::newRow("not a link") << QStringLiteral("just text") << badLink;
    QTest::newRow("k of 31 bytes") << QStringLiteral("quorrel://pair?v=2&k=")
            + E2ECrypto::encodeSyncKey(key32()).value().chopped(2)
                                   << badKey;
    // 33 bytes encode to 44 characters without padding, as long as a padded 32-byte key, so the
    // length of the text cannot tell them apart.
    QTest::newRow("k of 33 bytes") << QStringLiteral("quorrel://pair?v=2&k=")
            + QString::fromLatin1(bytes(33, 'z').toBase64(QByteArray::Base64UrlEncoding
                                                          | QByteArray::OmitTrailingEquals))
                                   << badKey;
}

void TestE2ECrypto::parsePairingURL()
{
    QFETCH(QString, link);
    QFETCH(int, outcome);
    const auto key = E2ECrypto::parsePairingURL(link);
    if (outcome == 0) {
        QVERIFY(key);
        QCOMPARE(key->view(), QByteArrayView(key32()));
    } else {
        QVERIFY(!key);
        QCOMPARE(int(key.error()) + 1, outcome);
    }
}

void TestE2ECrypto::strictBase64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected"); // null = refused
    // Empty text decodes to an empty array that is not null. QByteArray("") keeps this success
    // apart from the null QByteArray() of the refused rows.
    QTest::newRow("empty") << QString() << QByteArray("");
    QTest::newRow("one byte") << QStringLiteral("YQ==") << QByteArray("a");
    QTest::newRow("two bytes") << QStringLiteral("YWI=") << QByteArray("ab");
    QTest::newRow("three bytes") << QStringLiteral("YWJj") << QByteArray("abc");
    // The sextets 62, 63, 62, 63 join to the bytes fb ff bf, which covers both characters that
    // differ in the URL alphabet.
    QTest::newRow("plus and slash") << QStringLiteral("+/+/") << QByteArray::fromHex("fbffbf");
    QTest::newRow("missing padding") << QStringLiteral("YQ") << QByteArray();
    // A single character carries 6 bits, too few for one byte.
    QTest::newRow("three padding characters") << QStringLiteral("Y===") << QByteArray();
    QTest::newRow("padding in the middle") << QStringLiteral("YQ==YWJj") << QByteArray();
    QTest::newRow("url alphabet") << QStringLiteral("-_-_") << QByteArray();
    QTest::newRow("space") << QStringLiteral("YW Jj") << QByteArray();
    QTest::newRow("trailing line break") << QStringLiteral("YWJj\n") << QByteArray();
    QTest::newRow("non-ascii") << QStringLiteral("YWJé") << QByteArray();
}

void TestE2ECrypto::strictBase64()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    const auto decoded = Base64::decodeStrict(text);
    // Tests for null and not for empty, or the empty row would be expected to fail.
    QCOMPARE(decoded.has_value(), !expected.isNull());
    if (decoded) QCOMPARE(*decoded, expected);
}

void TestE2ECrypto::legacyOpens()
{
    const QString installation = QStringLiteral("6C0F1A52-93E4-4F8B-A1D2-0C0FFEE00001");
    const QString payload = legacyPayload(QStringLiteral("alte Nachricht ✓"), installation, QByteArray(16, '\x07'));
    QCOMPARE(LegacyPayload::decrypt(payload, installation), QStringLiteral("alte Nachricht ✓"));
    // This form has no tag, so a wrong key shows only in bad padding or bad UTF-8. Id, IV and text
    // are fixed, which makes the outcome the same on each run.
    QCOMPARE(LegacyPayload::decrypt(payload, QStringLiteral("another installation")), payload);
}

void TestE2ECrypto::legacyLeavesOthersUnchanged_data()
{
    QTest::addColumn<QString>("text");
    const QString installation = QStringLiteral("install");
    // 16 plain bytes take a second block of pure padding, so the payload holds 48 bytes: IV and
    // two blocks.
    const QString good = legacyPayload(QStringLiteral("sixteen bytes!!!"), installation, QByteArray(16, '\x01'));
    QTest::newRow("no prefix") << QStringLiteral("plain words");
    QTest::newRow("lower-case prefix") << QStringLiteral("enc:") + good.mid(4);
    QTest::newRow("invalid base64") << QStringLiteral("ENC:not base64!");
    QTest::newRow("base64 with a line break") << good.left(10) + u'\n' + good.mid(10);
    // An IV with no ciphertext block after it.
    QTest::newRow("16 bytes") << QStringLiteral("ENC:") + Base64::encode(QByteArray(16, 'i'));
    QTest::newRow("not a whole block") << QStringLiteral("ENC:")
            + Base64::encode(QByteArray(16, 'i') + QByteArray(15, 'c'));
    // The appended block becomes the last one, and its decrypted end is what gets read as padding.
    QTest::newRow("padding mismatch") << QStringLiteral("ENC:")
            + Base64::encode(*Base64::decodeStrict(good.mid(4)) + QByteArray(16, 'x'));
    // "ENC2:" has a '2' where the old prefix has its colon, so a newer payload must pass through
    // untouched.
    QTest::newRow("ENC2 payload") << *E2ECrypto::encrypt(QStringLiteral("x"), key32());
    // legacyPayload starts from a QString, whose UTF-8 is well formed, so this payload is built
    // from raw bytes. The lambda runs at once and only its result goes into the row.
    QTest::newRow("not utf-8") << [&] {
        // A padded block whose plain bytes are not UTF-8: seal "\xff\xfe" by hand.
        const QByteArray key = QCryptographicHash::hash(installation.toUtf8(), QCryptographicHash::Sha256);
        const QByteArray iv(16, '\x02');
        QByteArray out(32, Qt::Uninitialized);
        int written = 0, finalWritten = 0;
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex2(context, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(key.data()),
                            reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>("\xff\xfe"), 2);
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &finalWritten);
        EVP_CIPHER_CTX_free(context);
        out.truncate(written + finalWritten);
        return QStringLiteral("ENC:") + Base64::encode(iv + out);
    }();
}

void TestE2ECrypto::legacyLeavesOthersUnchanged()
{
    QFETCH(QString, text);
    // Uses the same installation id as the rows, so the refusals come from the payloads and not
    // from a different key.
    QCOMPARE(LegacyPayload::decrypt(text, QStringLiteral("install")), text);
}

// Needs no display: the tests run under a QCoreApplication.
QTEST_GUILESS_MAIN(TestE2ECrypto)
#include "tst_e2ecrypto.moc"
