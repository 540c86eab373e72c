/*
 * Checks the rules that decide what is taken from a clipboard, and how shortcuts are recorded,
 * shown as text and translated to X11 key symbols and masks. A test with a _data partner runs once
 * per row: the partner declares columns and fills rows, and QFETCH reads them back by name and
 * type, so both sides must agree. The tests share no fields and depend on no order. One set of
 * modifier bits recurs in the shortcut tables: 0x100 is shown as Super, 0x200 as Shift, 0x800 as
 * Alt and 0x1000 as Ctrl.
 */
#include "QuorrelCore/CaptureSettings.h"
#include "QuorrelCore/HotKeyAction.h"
#include "QuorrelCore/ShortcutRecorderRules.h"
#include "clipboard/ImageData.h"
#include "platform/Clipboard.h"
#include "platform/x11/MacKeyCodes.h"

#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QtTest>

// Qt Test finds the private slots through the meta-object and runs them in the order declared
// here. A slot ending in _data is not run as a test itself; it supplies the rows for the slot it
// is named after.
class ClipboardRulesTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void captureDecision_data();
    void captureDecision();
    void fileExtensionRule_data();
    void fileExtensionRule();
    void imageData();
    void contentSelection_data();
    void contentSelection();
    void displayStrings_data();
    void displayStrings();
    void actionIdentities();
    void keySymTable_data();
    void keySymTable();
    void modifierTranslation();
    void recorderRules_data();
    void recorderRules();
};

// The three flags stand in the order text, images, files, the same order in which captureDecision
// fills CaptureSettings. The kind travels as an int and is cast back there.
void ClipboardRulesTest::captureDecision_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("frontmost"); // "-" for none
    QTest::addColumn<bool>("text");
    QTest::addColumn<bool>("images");
    QTest::addColumn<bool>("files");
    QTest::addColumn<QStringList>("excluded");
    QTest::addColumn<bool>("expected");
    const QStringList vault{QStringLiteral("org.example.Vault")};
    QTest::newRow("text on") << int(HistoryItemKind::text) << "-" << true << true << true << QStringList() << true;
    QTest::newRow("text off") << int(HistoryItemKind::text) << "-" << false << true << true << QStringList() << false;
    QTest::newRow("image off") << int(HistoryItemKind::image) << "gedit" << true << false << true << vault << false;
    // The file flag alone decides for files: switching images off must not stop a file copy.
    QTest::newRow("file on, images off") << int(HistoryItemKind::file) << "-" << true << false << true << vault << true;
    QTest::newRow("file off") << int(HistoryItemKind::file) << "-" << true << true << false << vault << false;
    // Exclusion ignores case, so ORG.EXAMPLE.vault still matches the listed org.example.Vault.
    QTest::newRow("excluded other case") << int(HistoryItemKind::text) << "ORG.EXAMPLE.vault" << true << true << true
                                         << vault << false;
    QTest::newRow("excluded image") << int(HistoryItemKind::image) << "org.example.Vault" << true << true << true
                                    << vault << false;
    // Exclusion compares the whole identifier. The extra s makes this another application, which a
    // prefix match would wrongly exclude.
    QTest::newRow("other app") << int(HistoryItemKind::text) << "org.example.Vaults" << true << true << true << vault
                               << true;
    QTest::newRow("no active app never excluded")
        << int(HistoryItemKind::text) << "-" << true << true << true << vault << true;
}

void ClipboardRulesTest::captureDecision()
{
    QFETCH(int, kind);
    QFETCH(QString, frontmost);
    QFETCH(bool, text);
    QFETCH(bool, images);
    QFETCH(bool, files);
    QFETCH(QStringList, excluded);
    QFETCH(bool, expected);
    const CaptureSettings settings{text, images, files, excluded};
    // A table cell cannot hold "no application" as a plain string, so "-" is turned into nullopt
    // here. An empty string would instead be an application with an empty identifier.
    const std::optional<QString> app = frontmost == u"-" ? std::nullopt : std::optional<QString>(frontmost);
    QCOMPARE(shouldCaptureClipboard(HistoryItemKind(kind), app, settings), expected);
}

void ClipboardRulesTest::fileExtensionRule_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "report.pdf"
                           << "pdf";
    QTest::newRow("upper") << "Photo.JPEG"
                           << "jpeg";
    QTest::newRow("none") << "Makefile"
                          << "";
    // Ten characters are the longest extension accepted. The next row, with eleven, yields an
    // empty result rather than the first ten characters.
    QTest::newRow("ten") << "a.abcdefghij"
                         << "abcdefghij";
    QTest::newRow("eleven") << "a.abcdefghijk"
                            << "";
    // One character that is neither letter nor digit voids the whole extension; tar-gz is not
    // shortened to tar.
    QTest::newRow("not alphanumeric") << "a.tar-gz"
                                      << "";
    QTest::newRow("last only") << "a.tar.gz"
                               << "gz";
    QTest::newRow("empty") << ""
                           << "";
}

void ClipboardRulesTest::fileExtensionRule()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(fileExtension(name), expected);
    // This does not depend on the row and simply repeats for each. A null and an empty QString
    // compare equal, so the rows expecting "" do not tell the two apart.
    QCOMPARE(fileExtension(std::nullopt), QString());
}

// Encodes one 7 by 5 picture in memory as PNG and as BMP, then offers each to getImageData. The
// odd, unequal sides make a lost or swapped dimension visible in the size check.
void ClipboardRulesTest::imageData()
{
    QImage image(7, 5, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer pngBuffer(&png);
    QVERIFY(pngBuffer.open(QIODevice::WriteOnly) && image.save(&pngBuffer, "PNG"));
    QByteArray bmp;
    QBuffer bmpBuffer(&bmp);
    QVERIFY(bmpBuffer.open(QIODevice::WriteOnly) && image.save(&bmpBuffer, "BMP"));

    QMimeData asPng;
    asPng.setData(QStringLiteral("image/png"), png);
    // Text beside the picture must not keep the picture from being found.
    asPng.setText(QStringLiteral("also text"));
    const auto fromPng = getImageData(&asPng);
    QVERIFY(fromPng);
    // Compares bytes, not pixels: a PNG that is offered has to pass through as it is, and encoding
    // it again could change the bytes while the picture stayed the same.
    QCOMPARE(fromPng->png, png); // unchanged
    QCOMPARE(fromPng->mimeType, QStringLiteral("image/png"));
    QCOMPARE(fromPng->ext, QStringLiteral("png"));

    QMimeData asBmp;
    asBmp.setData(QStringLiteral("image/bmp"), bmp);
    const auto fromBmp = getImageData(&asBmp);
    QVERIFY(fromBmp);
    // Other formats are converted to PNG. The escape ends before P, which is no hexadecimal digit,
    // so this is the byte 0x89 followed by PNG, the start of the PNG signature.
    QVERIFY(fromBmp->png.startsWith("\x89PNG"));
    QCOMPARE(QImage::fromData(fromBmp->png).size(), QSize(7, 5));

    // An image format whose bytes cannot be decoded yields no result at all, rather than a result
    // with an empty picture.
    QMimeData broken;
    broken.setData(QStringLiteral("image/tiff"), QByteArray("not a tiff"));
    QVERIFY(!getImageData(&broken));

    QMimeData textOnly;
    textOnly.setText(QStringLiteral("hello"));
    QVERIFY(!getImageData(&textOnly));
}

void ClipboardRulesTest::contentSelection_data()
{
    // Offers are FORMAT=VALUE, a value "*N" standing for N bytes; the content is listed the same way.
    QTest::addColumn<QStringList>("offer");
    QTest::addColumn<ClipboardPurpose>("purpose");
    QTest::addColumn<QStringList>("content");
    QTest::addColumn<QStringList>("oversized");
    const auto capture = ClipboardPurpose::capture;
    // The limit is inclusive: exactly ClipboardLimits::text bytes are still read, and one byte
    // more is refused.
    const QString largest = QStringLiteral("*%1").arg(ClipboardLimits::text);
    const QString tooLarge = QStringLiteral("*%1").arg(ClipboardLimits::text + 1);
    QTest::newRow("text") << QStringList{QStringLiteral("text/plain=hello")} << capture
                          << QStringList{QStringLiteral("text/plain=hello")} << QStringList();
    QTest::newRow("text at the limit") << QStringList{QStringLiteral("text/plain=") + largest} << capture
                                       << QStringList{QStringLiteral("text/plain=") + largest} << QStringList();
    // Text over the limit is missing from the content, but its format is listed as oversized, so a
    // caller can tell "too large" from "not offered".
    QTest::newRow("text over the limit") << QStringList{QStringLiteral("text/plain=") + tooLarge} << capture
                                         << QStringList() << QStringList{QStringLiteral("text/plain")};
    // The file list goes in without a line end and comes back with CR LF, because QMimeData keeps
    // text/uri-list as URLs and ends each with CR LF when it is read as bytes.
    QTest::newRow("picture, file list and text, other formats left out")
        << QStringList{QStringLiteral("application/x-other=1"), QStringLiteral("image/bmp=BM"),
                       QStringLiteral("text/uri-list=file:///a"), QStringLiteral("text/plain=a")}
        << capture
        << QStringList{QStringLiteral("image/bmp=BM"), QStringLiteral("text/uri-list=file:///a\r\n"),
                       QStringLiteral("text/plain=a")}
        << QStringList();
    // With the marker present, capture must not even carry the text along. The marker itself
    // stays, so later code can still see why there is nothing else.
    QTest::newRow("concealed: the marker alone")
        << QStringList{QStringLiteral("org.nspasteboard.ConcealedType="), QStringLiteral("text/plain=hunter2")}
        << capture << QStringList{QStringLiteral("org.nspasteboard.ConcealedType=")} << QStringList();
    QTest::newRow("password hint: the hint alone")
        << QStringList{QStringLiteral("x-kde-passwordManagerHint=secret"), QStringLiteral("text/plain=hunter2")}
        << capture << QStringList{QStringLiteral("x-kde-passwordManagerHint=secret")} << QStringList();
    // The purpose changes the selection: for plainText the concealed text is read after all, next
    // to its marker, while the picture is left out.
    QTest::newRow("plain paste of concealed text")
        << QStringList{QStringLiteral("org.nspasteboard.ConcealedType="), QStringLiteral("image/png=x"),
                       QStringLiteral("text/plain=hunter2")}
        << ClipboardPurpose::plainText
        << QStringList{QStringLiteral("org.nspasteboard.ConcealedType="), QStringLiteral("text/plain=hunter2")}
        << QStringList();
}

void ClipboardRulesTest::contentSelection()
{
    QFETCH(QStringList, offer);
    QFETCH(ClipboardPurpose, purpose);
    QFETCH(QStringList, content);
    QFETCH(QStringList, oversized);
    // Expands the table's shorthand: "*5" becomes five x characters, anything else its UTF-8
    // bytes. This keeps texts as large as the limit out of the table.
    const auto bytes = [](const QString& value) {
        return value.startsWith(u'*') ? QByteArray(value.mid(1).toLongLong(), 'x') : value.toUtf8();
    };
    QMimeData source;
    // Only the first equals sign splits an entry, so a value may contain more of them. The formats
    // are set in the order offered, and the comparison of the lists below depends on order.
    for (const QString& entry : std::as_const(offer))
        source.setData(entry.section(u'=', 0, 0), bytes(entry.section(u'=', 1)));
    const ClipboardContent read = ClipboardContent::fromMimeData(&source, purpose);
    QVERIFY(read.data);
    QStringList found;
    // Writes the result back in the table's notation. Values over 100 bytes become "*N", so for
    // those only the size is compared; a literal value in the table must therefore stay within 100
    // bytes.
    for (const QString& format : read.data->formats()) {
        const QByteArray data = read.data->data(format);
        found.append(format + u'='
                     + (data.size() > 100 ? QStringLiteral("*%1").arg(data.size()) : QString::fromUtf8(data)));
    }
    QCOMPARE(found, content);
    QCOMPARE(read.oversized, oversized);
}

void ClipboardRulesTest::displayStrings_data()
{
    QTest::addColumn<quint32>("keyCode");
    QTest::addColumn<quint32>("modifiers");
    QTest::addColumn<QString>("mac");
    QTest::addColumn<QString>("linux");
    QTest::newRow("default") << 9u << 0x300u << "⇧⌘V"
                             << "Shift+Super+V";
    QTest::newRow("option command K") << 40u << 0x900u << "⌥⌘K"
                                      << "Alt+Super+K";
    // 0x1b00 is 0x1000 + 0x800 + 0x200 + 0x100. The names come out in a fixed order, Ctrl, Alt,
    // Shift, Super. Key code 0 is the A key, so zero must not be taken to mean "no key".
    QTest::newRow("all four") << 0u << 0x1b00u << "⌃⌥⇧⌘A"
                              << "Ctrl+Alt+Shift+Super+A";
    QTest::newRow("return") << 36u << 0x1000u << "⌃⏎"
                            << "Ctrl+Enter";
    QTest::newRow("space") << 49u << 0x800u << "⌥Space"
                           << "Alt+Space";
    QTest::newRow("F1") << 122u << 0x100u << "⌘F1"
                        << "Super+F1";
    QTest::newRow("F12") << 111u << 0u << "F12"
                         << "F12";
    QTest::newRow("digit 6") << 22u << 0x100u << "⌘6"
                             << "Super+6";
    // A code without a label falls back to "Key" and its decimal number instead of an empty
    // string.
    QTest::newRow("no label 10") << 10u << 0x100u << "⌘Key10"
                                 << "Super+Key10";
    QTest::newRow("no label 52") << 52u << 0u << "Key52"
                                 << "Key52";
    QTest::newRow("escape") << 53u << 0u << "Esc"
                            << "Esc";
}

void ClipboardRulesTest::displayStrings()
{
    QFETCH(quint32, keyCode);
    QFETCH(quint32, modifiers);
    QFETCH(QString, mac);
    QFETCH(QString, linux);
    QCOMPARE(shortcutDisplayString(keyCode, modifiers), mac);
    QCOMPARE(shortcutLinuxDisplayString(keyCode, modifiers), linux);
}

// Ties each action to its position in allHotKeyActions, its name and its event ID, in both
// directions. Reordering the array or renaming an action breaks this test.
void ClipboardRulesTest::actionIdentities()
{
    const QStringList names{"pasteMenu", "showMain", "clearHistory", "plainPaste"};
    for (int i = 0; i < 4; ++i) {
        const HotKeyAction action = allHotKeyActions[i];
        QCOMPARE(hotKeyActionName(action), names[i]);
        QCOMPARE(hotKeyActionFromName(names[i]), action);
        // IDs count from one: pasteMenu at index 0 has ID 1, plainPaste at index 3 has ID 4. That
        // is why 0 and 5 are the first values outside the range below.
        QCOMPARE(carbonEventID(action), quint32(i + 1));
        QCOMPARE(hotKeyActionFromCarbonEventID(i + 1), action);
    }
    QVERIFY(!hotKeyActionFromCarbonEventID(0));
    QVERIFY(!hotKeyActionFromCarbonEventID(5));
    // Names are matched with case; a capital P is already an unknown name.
    QVERIFY(!hotKeyActionFromName(QStringLiteral("PasteMenu")));
}

// Each row is checked in both directions, so a listed pair must be one to one. Letters use the
// symbol of the lower-case character.
void ClipboardRulesTest::keySymTable_data()
{
    QTest::addColumn<quint32>("macKeyCode");
    QTest::addColumn<quint32>("keySym");
    QTest::newRow("A") << 0u << quint32('a');
    QTest::newRow("V") << 9u << quint32('v');
    QTest::newRow("K") << 40u << quint32('k');
    // Key codes follow no digit order: 6 is 22 and 5 is 23. They have to be looked up, not
    // computed.
    QTest::newRow("6") << 22u << quint32('6');
    QTest::newRow("5") << 23u << quint32('5');
    QTest::newRow("]") << 30u << quint32(']');
    QTest::newRow("backslash") << 42u << quint32('\\');
    QTest::newRow("space") << 49u << quint32(' ');
    QTest::newRow("return") << 36u << 0xff0du;
    QTest::newRow("tab") << 48u << 0xff09u;
    QTest::newRow("backspace") << 51u << 0xff08u;
    QTest::newRow("escape") << 53u << 0xff1bu;
    // The symbols of the function keys are consecutive, F1 0xffbe to F12 0xffc9, but their key
    // codes 122, 99 and 111 are not.
    QTest::newRow("F1") << 122u << 0xffbeu;
    QTest::newRow("F3") << 99u << 0xffc0u;
    QTest::newRow("F12") << 111u << 0xffc9u;
}

void ClipboardRulesTest::keySymTable()
{
    QFETCH(quint32, macKeyCode);
    QFETCH(quint32, keySym);
    QCOMPARE(MacKeyCodes::keySym(macKeyCode), keySym);
    QCOMPARE(MacKeyCodes::fromKeySym(keySym), macKeyCode);
}

void ClipboardRulesTest::modifierTranslation()
{
    // The same two codes that displayStrings shows as Key10 and Key52 have no symbol, so the
    // result is empty.
    QVERIFY(!MacKeyCodes::keySym(10));
    QVERIFY(!MacKeyCodes::keySym(52));
    QCOMPARE(MacKeyCodes::fromKeySym('K'), 40u); // shifted letters are the same key
    QCOMPARE(MacKeyCodes::fromQtKey(Qt::Key_K), 40u);
    QCOMPARE(MacKeyCodes::fromQtKey(Qt::Key_F5), 96u);
    QCOMPARE(MacKeyCodes::fromQtKey(Qt::Key_Escape), 53u);
    // A modifier pressed alone is not a key that can be bound, so it has no code.
    QVERIFY(!MacKeyCodes::fromQtKey(Qt::Key_Meta));

    // X masks: Shift 1, Control 4, Mod1 (Alt) 8, Mod4 (Super) 64.
    QCOMPARE(MacKeyCodes::xModifiers(0x300), quint16(1 | 64));
    QCOMPARE(MacKeyCodes::xModifiers(0x1000), quint16(4));
    QCOMPARE(MacKeyCodes::xModifiers(0x800), quint16(8));
    QCOMPARE(MacKeyCodes::xModifiers(0x1b00), quint16(1 | 4 | 8 | 64));
    // The Meta modifier of Qt becomes 0x100 and Alt 0x800, together 0x900. Control maps to 0x1000
    // and not to the command bit, so the next line gives 0x1000 + 0x200.
    QCOMPARE(MacKeyCodes::carbonModifiers(Qt::MetaModifier | Qt::AltModifier), 0x900u);
    QCOMPARE(MacKeyCodes::carbonModifiers(Qt::ControlModifier | Qt::ShiftModifier), 0x1200u);
}

void ClipboardRulesTest::recorderRules_data()
{
    QTest::addColumn<quint32>("keyCode");
    QTest::addColumn<quint32>("modifiers");
    QTest::addColumn<QString>("decision"); // "cancel", "ignore" or the stored "code/mask"
    // The stored mask is written in decimal: 0x900 is 2304.
    QTest::newRow("command option K") << 40u << 0x900u << "40/2304";
    QTest::newRow("control only") << 9u << 0x1000u << "9/4096";
    // Shift alone does not count as a modifier for a shortcut, so this is treated like a bare key.
    QTest::newRow("shift only ignored") << 40u << 0x200u << "ignore";
    QTest::newRow("no modifier ignored") << 40u << 0u << "ignore";
    QTest::newRow("escape cancels") << 53u << 0u << "cancel";
    // Escape is decided before the modifiers are looked at, so no combination with it can be
    // recorded here.
    QTest::newRow("escape with command cancels") << 53u << 0x100u << "cancel";
    // Bits outside the four known modifiers are removed before storing: 0x10100 becomes 0x100, or
    // 256.
    QTest::newRow("other bits dropped") << 1u << (0x100u | 0x10000u) << "1/256";
}

void ClipboardRulesTest::recorderRules()
{
    QFETCH(quint32, keyCode);
    QFETCH(quint32, modifiers);
    QFETCH(QString, decision);
    const auto result = ShortcutRecorderRules::decide(keyCode, modifiers);
    // Flattens the variant to one string so that every row can be compared alike. The last branch
    // assumes a HotKeyBinding; with a further alternative in the variant, std::get would throw
    // there.
    QString actual;
    if (std::holds_alternative<ShortcutRecorderRules::Cancel>(result))
        actual = QStringLiteral("cancel");
    else if (std::holds_alternative<ShortcutRecorderRules::Ignore>(result))
        actual = QStringLiteral("ignore");
    else
        actual = QStringLiteral("%1/%2")
                     .arg(std::get<HotKeyBinding>(result).keyCode)
                     .arg(std::get<HotKeyBinding>(result).modifiers);
    QCOMPARE(actual, decision);
}

// The class with Q_OBJECT lives in this source file, so the generated .moc has to be included
// after it.
QTEST_MAIN(ClipboardRulesTest)
#include "tst_clipboardrules.moc"
