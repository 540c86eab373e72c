/*
 * Checks how IncomingText::open classifies a received string: sealed with the sync key, encrypted
 * in the older form keyed by the installation id, or neither. The table holds content, key,
 * expected outcome and expected text, and a single test runs each row. Encrypted samples are made
 * at run time, by E2ECrypto::encrypt or by the legacy helper. Text is expected only with the
 * opened outcome; the other two come with an empty string.
 */
#include "QuorrelCore/IncomingText.h"
#include "TrovCore/Base64.h"
#include "TrovCore/E2ECrypto.h"

#include <QCryptographicHash>
#include <QtTest>

#include <openssl/evp.h>

Q_DECLARE_METATYPE(IncomingText::Outcome)
Q_DECLARE_METATYPE(std::optional<QByteArray>)

using IncomingText::Outcome;

namespace {

const QByteArray syncKey(32, 'k');
const QString installation = QStringLiteral("3E1F0C4B-8A2D-4F6E-9B7C-5D4A3B2C1D0E");

// SHA-256 of the id gives the 32 bytes AES-256 needs. The IV goes in front of the ciphertext
// before Base64 encoding, and as it is fixed, a row produces the same content on every run.
QString legacy(const QByteArray& plain, const QString& id)
{
    const QByteArray key = QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray iv(16, '\x05');
    // CBC padding adds 1 to 16 bytes, so this is always enough. "früher" is 7 bytes in UTF-8: the
    // update writes nothing, the final call writes one block of 16, and truncate cuts the 23 bytes
    // to that.
    QByteArray out(plain.size() + 16, Qt::Uninitialized);
    int written = 0, finalWritten = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(context, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), nullptr);
    EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                      reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + written, &finalWritten);
    EVP_CIPHER_CTX_free(context);
    out.truncate(written + finalWritten);
    return QStringLiteral("ENC:") + Base64::encode(iv + out);
}

} // namespace

class TestIncomingText : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void open_data();
    void open();
};

void TestIncomingText::open_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<std::optional<QByteArray>>("key");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("text");
    const QString sealed = *E2ECrypto::encrypt(QStringLiteral("Grüße"), syncKey);
    // Qt Test checks each value's type against its column, so a bare std::nullopt would not fit;
    // the keys below are wrapped for the same reason.
    const std::optional<QByteArray> noKey;
    QTest::newRow("sealed") << sealed << std::optional(syncKey) << Outcome::opened << "Grüße";
    QTest::newRow("sealed, no key") << sealed << noKey << Outcome::unreadable << "";
    QTest::newRow("sealed, other key") << sealed << std::optional(QByteArray(32, 'o')) << Outcome::unreadable << "";
    QTest::newRow("sealed, key of 20 bytes")
        << sealed << std::optional(QByteArray(20, 'k')) << Outcome::unreadable << "";
    // Replaces the tail but keeps the prefix, so the content is still recognised as sealed and
    // must be refused, not returned in part.
    QTest::newRow("damaged") << sealed.chopped(4) + QStringLiteral("AAAA") << std::optional(syncKey)
                             << Outcome::unreadable << "";
    // Opens without a sync key, since the installation id alone yields the key.
    QTest::newRow("legacy") << legacy("früher", installation) << noKey << Outcome::opened << "früher";
    QTest::newRow("legacy of another installation")
        << legacy("früher", QStringLiteral("other")) << std::optional(syncKey) << Outcome::unreadable << "";
    QTest::newRow("legacy prefix with garbage")
        << QStringLiteral("ENC:garbage!") << std::optional(syncKey) << Outcome::unreadable << "";
    // Decryption succeeds here, but a result that itself starts with the prefix is not handed out
    // as text.
    QTest::newRow("legacy that opens to ENC:")
        << legacy("ENC:inner", installation) << noKey << Outcome::unreadable << "";
    QTest::newRow("plain text") << QStringLiteral("hello") << std::optional(syncKey) << Outcome::unsealed << "";
    // The prefix counts only at the very start and in upper case; otherwise the content is
    // unsealed, even with a fitting key.
    QTest::newRow("ENC2: later in the text")
        << QStringLiteral("see ") + sealed << std::optional(syncKey) << Outcome::unsealed << "";
    QTest::newRow("lower-case prefix") << QStringLiteral("enc2:") + sealed.mid(5) << std::optional(syncKey)
                                       << Outcome::unsealed << "";
    QTest::newRow("empty") << QString() << std::optional(syncKey) << Outcome::unsealed << "";
}

void TestIncomingText::open()
{
    QFETCH(QString, content);
    QFETCH(std::optional<QByteArray>, key);
    QFETCH(Outcome, outcome);
    QFETCH(QString, text);
    const auto result =
        IncomingText::open(content, key ? std::optional<QByteArrayView>(*key) : std::nullopt, installation);
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.text, text);
}

QTEST_GUILESS_MAIN(TestIncomingText)
#include "tst_incomingtext.moc"
