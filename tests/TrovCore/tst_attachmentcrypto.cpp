/*
 * Checks that attachments survive sealing and opening, that bad input gives the expected error,
 * and that a received file name is reduced to a harmless last component. The sealing tests build
 * their input from the shared keys and PNG bytes, while opening and naming run from tables whose
 * rows carry the input and the expected outcome. Results are either a value or an Error, so tests
 * compare the one that the case should produce.
 */
#include "TrovCore/AttachmentCrypto.h"

#include <QtTest>

using AttachmentCrypto::Error;

// Qt Test stores table cells as QVariant, so both types must be registered before they can be used
// in addColumn and QFETCH.
Q_DECLARE_METATYPE(Error)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

const QByteArray key(32, 'k');
const QByteArray otherKey(32, 'o');
// The first bytes of every PNG file and a little more.
const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489");

} // namespace

// Qt Test runs the private slots, calling each _data slot first to fill the table and then its
// partner once per row.
class TestAttachmentCrypto : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sealedLayout();
    void sizeLimits();
    void open_data();
    void open();
    void safeName_data();
    void safeName();
};

void TestAttachmentCrypto::sealedLayout()
{
    const auto sealed = AttachmentCrypto::seal(png, key);
    QVERIFY(sealed);
    // The 36 extra bytes are the 8-byte header and 28 added by encryption, so these 33 bytes
    // become 69.
    QCOMPARE(sealed->size(), png.size() + 36);
    QVERIFY(sealed->startsWith("TROVENC2"));
    // Decrypting everything after the header directly shows that the header is a plain prefix and
    // not part of the ciphertext.
    QCOMPARE(*E2ECrypto::decryptBytes(QByteArrayView(*sealed).sliced(8), key), png);
    // Sealing the same data with the same key must give different bytes each time.
    QVERIFY(*AttachmentCrypto::seal(png, key) != *sealed);
    QCOMPARE(AttachmentCrypto::seal(QByteArray(), key).error(), Error(E2ECryptoError::invalidCiphertext));
    QCOMPARE(AttachmentCrypto::seal(png, QByteArray(16, 'k')).error(), Error(E2ECryptoError::invalidKey));
}

void TestAttachmentCrypto::sizeLimits()
{
    QByteArray largest(AttachmentCrypto::maximumSize, 'x');
    const auto sealed = AttachmentCrypto::seal(largest, key);
    QVERIFY(sealed);
    // The limit applies to the plain data: 26,214,400 bytes are allowed, and sealing adds 36 on
    // top.
    QCOMPARE(sealed->size(), 26'214'436);
    QCOMPARE(*AttachmentCrypto::open(*sealed, key, true), largest);

    // One byte over the limit. The sealed value was made earlier and still holds the largest legal
    // attachment, so adding one byte to it also crosses the limit for opening.
    largest.append('x');
    QCOMPARE(AttachmentCrypto::seal(largest, key).error(), Error(TrovError::tooLarge()));
    // Too large to open, with or without the header, before any other test.
    QCOMPARE(AttachmentCrypto::open(*sealed + 'x', key, true).error(), Error(TrovError::tooLarge()));
    QCOMPARE(AttachmentCrypto::open(QByteArray(26'214'437, 'p'), key, false).error(), Error(TrovError::tooLarge()));
    // An empty key would be an error of its own, so getting tooLarge here proves that size is
    // tested first.
    QCOMPARE(AttachmentCrypto::open(QByteArray(26'214'437, 'p'), QByteArray(), false).error(),
             Error(TrovError::tooLarge()));
}

void TestAttachmentCrypto::open_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("requireEncrypted");
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<Error>("error"); // meaningful when plain is null
    const QByteArray sealed = *AttachmentCrypto::seal(png, key);
    QByteArray damaged = sealed;
    // Flips one bit past the 8-byte header, so the data is still recognised as sealed but fails to
    // decrypt.
    damaged[30] = char(damaged[30] ^ 0x80);
    // Fills the error column in rows that succeed, where it is never compared.
    const Error none = TrovError::server(0, {});
    QTest::newRow("right key") << sealed << key << true << png << none;
    QTest::newRow("right key, encryption not required") << sealed << key << false << png << none;
    QTest::newRow("other key") << sealed << otherKey << true << QByteArray() << Error(E2ECryptoError::decryptFailed);
    QTest::newRow("damaged") << damaged << key << true << QByteArray() << Error(E2ECryptoError::decryptFailed);
    // One byte short of the 28 that encryption adds, so it is rejected as malformed before
    // decryption can fail.
    QTest::newRow("header and 27 bytes") << QByteArray("TROVENC2") + QByteArray(27, 'a') << key << true << QByteArray()
                                         << Error(E2ECryptoError::invalidCiphertext);
    // The header alone marks data as sealed, so this is an error even though plain data would be
    // accepted.
    QTest::newRow("header only") << QByteArray("TROVENC2") << key << false << QByteArray()
                                 << Error(E2ECryptoError::invalidCiphertext);
    QTest::newRow("sealed, wrong key length")
        << sealed << QByteArray(31, 'k') << true << QByteArray() << Error(E2ECryptoError::invalidKey);
    QTest::newRow("plain png") << png << key << false << png << none;
    QTest::newRow("plain png, encryption required")
        << png << key << true << QByteArray() << Error(TrovError::invalidResponse());
    // The header match is case-sensitive: this counts as plain data, which is refused when
    // encryption is required.
    QTest::newRow("lower-case header") << QByteArray("trovenc2") + sealed.mid(8) << key << true << QByteArray()
                                       << Error(TrovError::invalidResponse());
    QTest::newRow("empty, not required") << QByteArray("") << key << false << QByteArray("") << none;
}

void TestAttachmentCrypto::open()
{
    QFETCH(QByteArray, data);
    // This local hides the file-level key, so the row's own key is used, such as the 31-byte one.
    QFETCH(QByteArray, key);
    QFETCH(bool, requireEncrypted);
    QFETCH(QByteArray, plain);
    QFETCH(Error, error);
    const auto opened = AttachmentCrypto::open(data, key, requireEncrypted);
    // A null plain means failure is expected. A row expecting an empty result must therefore pass
    // an empty but non-null array.
    QCOMPARE(opened.has_value(), !plain.isNull());
    if (opened)
        QCOMPARE(*opened, plain);
    else
        QCOMPARE(opened.error(), error);
}

void TestAttachmentCrypto::safeName_data()
{
    QTest::addColumn<std::optional<QString>>("name");
    QTest::addColumn<QString>("expected");
    const QString attachment = QStringLiteral("attachment");
    QTest::newRow("nothing") << std::optional<QString>() << attachment;
    QTest::newRow("empty") << std::optional<QString>(QString()) << attachment;
    QTest::newRow("lone slash") << std::optional<QString>("/") << attachment;
    QTest::newRow("slashes and backslashes") << std::optional<QString>("/\\//") << attachment;
    QTest::newRow("dot") << std::optional<QString>(".") << attachment;
    QTest::newRow("dot-dot") << std::optional<QString>("..") << attachment;
    // The last component is taken before the dot names are refused, so a path cannot carry one
    // through.
    QTest::newRow("dot-dot after a path") << std::optional<QString>("a/b/..") << attachment;
    QTest::newRow("two spaces") << std::optional<QString>("  ") << attachment;
    QTest::newRow("only control characters") << std::optional<QString>("\t\u200D\n") << attachment;
    QTest::newRow("plain") << std::optional<QString>("report.pdf") << "report.pdf";
    QTest::newRow("windows path") << std::optional<QString>("C:\\Users\\ann\\Desktop\\plan.docx") << "plan.docx";
    QTest::newRow("unix path") << std::optional<QString>("/home/ann/../../etc/passwd") << "passwd";
    // Empty components are skipped, so a trailing slash yields the folder name and not the
    // fallback.
    QTest::newRow("ends in a slash") << std::optional<QString>("photos/summer/") << "summer";
    QTest::newRow("tab inside") << std::optional<QString>("a\tb.txt") << "ab.txt";
    QTest::newRow("zero-width joiner inside") << std::optional<QString>(QStringLiteral("a\u200Db.txt")) << "ab.txt";
    // Invisible formatting characters are dropped like control characters, as this one could make
    // a name display with a misleading extension.
    QTest::newRow("right-to-left override") << std::optional<QString>(QStringLiteral("exe.\u202Etxt")) << "exe.txt";
    QTest::newRow("surrounding spaces") << std::optional<QString>("  note.md \n") << "note.md";
    // Trimming comes before the dot-dot test, otherwise the spaces would let it pass.
    QTest::newRow("dot-dot with spaces") << std::optional<QString>(" .. ") << attachment;
    QTest::newRow("non-ascii") << std::optional<QString>("Übersicht 東京.pdf") << "Übersicht 東京.pdf";
    QTest::newRow("300 characters") << std::optional<QString>(QString(300, u'a')) << QString(180, u'a');
    // One flag is two code points and four UTF-16 units, yet counts as one character. The expected
    // 180 flags are 720 units long, so a cut by units would keep only 45.
    const QString flag = QStringLiteral("🇩🇪");
    QString flags;
    for (int i = 0; i < 200; ++i) flags += flag;
    QString first180;
    for (int i = 0; i < 180; ++i) first180 += flag;
    QTest::newRow("200 flags cut after 180 whole flags") << std::optional<QString>(flags) << first180;
    QTest::newRow("exactly 180") << std::optional<QString>(QString(180, u'b')) << QString(180, u'b');
}

void TestAttachmentCrypto::safeName()
{
    QFETCH(std::optional<QString>, name);
    QFETCH(QString, expected);
    QCOMPARE(AttachmentCrypto::safeName(name), expected);
}

// Runs without a GUI application, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestAttachmentCrypto)
#include "tst_attachmentcrypto.moc"
