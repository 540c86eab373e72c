/*
 * Puts content on the real X clipboard from other processes and checks what the capture loop adds
 * to the history, in memory and on disk. Every test gets a fresh local manager from init(). Most
 * go through copy(), which returns only after the capture pass for the new content has ended, so
 * the history can be read directly afterwards. Tests that need several formats, or one large
 * value, start the offer program instead and wait for the result themselves. Window properties set
 * with xprop stand for the active application.
 */
#include "LocalManagerOnX11.h"
#include "clipboard/CaptureLoop.h"

#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QMimeData>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryFile>
#include <QWidget>
#include <QtTest>

namespace {

// What the X clipboard holds, read the blocking way: good enough for a test.
const QMimeData* systemClipboard() { return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard); }

} // namespace

// Capture from the real X clipboard: other programs (xclip, a small Qt program) own it.
class ClipboardCaptureTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void changesAreAnnouncedWithoutPolling();
    void textOnceThenAgainAfterAnother();
    void pngImage();
    void largeImageInOneProperty();
    void firstFileOfUriList();
    void concealedIsNotCaptured();
    void excludedApplication();
    void activeWindowClass();
    void contentAtStartIsNotCaptured();

private:
    void copy(const QString& target, const QByteArray& bytes);
    // Takes the clipboard as an argument because contentAtStartIsNotCaptured() uses it while there
    // is no manager.
    void waitForQuiet(const QtClipboard& clipboard);
    void waitForPass();
    QJsonArray historyFile() const;

    std::unique_ptr<LocalManagerOnX11> m_local;
};

void ClipboardCaptureTest::initTestCase()
{
    // A skip in initTestCase() skips all the tests of the class.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs the X server of the test session");
    // On another platform plugin QClipboard would not be the X clipboard that xclip writes to.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void ClipboardCaptureTest::init()
{
    m_local = std::make_unique<LocalManagerOnX11>();
}

void ClipboardCaptureTest::cleanup()
{
    m_local.reset();
}

// Makes xclip the clipboard owner with `bytes` under `target`, and returns when capture has dealt
// with them, whether it kept them or not.
void ClipboardCaptureTest::copy(const QString& target, const QByteArray& bytes)
{
    // Read before xclip starts, so that a higher count later can only come from a change after
    // this point.
    const quint64 before = m_local->clipboard.changeCount();
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"), target});
    QVERIFY(xclip.waitForStarted());
    xclip.write(bytes);
    // xclip reads its input to the end before it takes the clipboard. It then leaves a background
    // process serving the content, so the process started here finishes while the copy stays
    // available.
    xclip.closeWriteChannel();
    QVERIFY(xclip.waitForFinished());
    QCOMPARE(xclip.exitCode(), 0);
    // The owner of the previous test may have gone away meanwhile: wait for this copy's content,
    // then for the pass that took it.
    const QString format = target == u"UTF8_STRING" ? QStringLiteral("text/plain") : target;
    // Qt offers the X target UTF8_STRING as text/plain; other targets are looked up under their
    // own name.
    QTRY_VERIFY(systemClipboard() && systemClipboard()->data(format) == bytes);
    waitForQuiet(m_local->clipboard);
    // All three are needed: the count has moved, the loop has taken note of the latest count, and
    // no pass is still at work. Without the last one the history could be read before the item is
    // in it.
    QTRY_VERIFY(m_local->clipboard.changeCount() > before
                && m_local->manager.capture().lastClipboardChangeCount() == m_local->clipboard.changeCount()
                && !m_local->manager.capture().isPassRunning());
}

void ClipboardCaptureTest::waitForQuiet(const QtClipboard& clipboard)
{
    // Reading the clipboard through Qt can leave the notifications of the owner's change queued
    // behind the answer: let them all arrive.
    for (quint64 seen = ~quint64(0); seen != clipboard.changeCount();) {
        // Ends after 100 ms without a change. With the count at 5, a notification during the wait
        // makes it 6 and starts another round. The start value of all ones makes sure that the
        // first round takes place.
        seen = clipboard.changeCount();
        QTest::qWait(100);
    }
}

void ClipboardCaptureTest::waitForPass()
{
    // Only a pass counted after this call ends the wait; earlier ones do not.
    const int before = m_local->passes.count();
    QTRY_VERIFY(m_local->passes.count() > before);
}

QJsonArray ClipboardCaptureTest::historyFile() const
{
    // Pending writes must reach the disk first, or the file could lag behind the list in memory. A
    // file that does not exist gives an empty array, just like an empty history.
    m_local->history.waitForWrites();
    QFile file(m_local->history.historyFile());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

void ClipboardCaptureTest::changesAreAnnouncedWithoutPolling()
{
    // Xvfb has XFixes: every change of owner is announced, so nothing wakes up to poll.
    QVERIFY(m_local->clipboard.announcesChanges());
    QVERIFY(m_local->manager.capture().isRunning());
    QVERIFY(!m_local->manager.capture().isPolling());
    copy(QStringLiteral("UTF8_STRING"), "announced");
    QCOMPARE(m_local->history.items().size(), 1);
}

void ClipboardCaptureTest::textOnceThenAgainAfterAnother()
{
    copy(QStringLiteral("UTF8_STRING"), "first words");
    QCOMPARE(historyFile().size(), 1);
    QCOMPARE(historyFile()[0].toObject()[QStringLiteral("text")].toString(), QStringLiteral("first words"));
    QCOMPARE(historyFile()[0].toObject()[QStringLiteral("kind")].toString(), QStringLiteral("text"));
    QCOMPARE(historyFile()[0].toObject()[QStringLiteral("sourceDevice")].toString(), m_local->config.deviceName());

    // A new xclip process takes over the clipboard, so there is a change to handle, but the same
    // text adds no second item.
    copy(QStringLiteral("UTF8_STRING"), "first words");
    QCOMPARE(historyFile().size(), 1);
    // Text made of white space alone is not kept.
    copy(QStringLiteral("UTF8_STRING"), "  \n\t ");
    QCOMPARE(historyFile().size(), 1);
    copy(QStringLiteral("UTF8_STRING"), "second");
    // The text is in the history already, so it moves to the front: two items, not three, with
    // "second" now behind it.
    copy(QStringLiteral("UTF8_STRING"), "first words");
    const QJsonArray history = historyFile();
    QCOMPARE(history.size(), 2);
    QCOMPARE(history[0].toObject()[QStringLiteral("text")].toString(), QStringLiteral("first words"));
    QCOMPARE(history[1].toObject()[QStringLiteral("text")].toString(), QStringLiteral("second"));
    // The mask covers the read, write and execute bits of group and others in Qt's permission
    // flags; none may be set, so only the owner can read the history.
    QCOMPARE(QFile(m_local->history.historyFile()).permissions() & 0x0077, QFileDevice::Permissions());
}

void ClipboardCaptureTest::pngImage()
{
    QImage image(64, 32, QImage::Format_RGB32);
    image.fill(QColor(10, 120, 200));
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
    copy(QStringLiteral("image/png"), png);

    const QJsonArray history = historyFile();
    QCOMPARE(history.size(), 1);
    const QJsonObject item = history[0].toObject();
    QCOMPARE(item[QStringLiteral("kind")].toString(), QStringLiteral("image"));
    QCOMPARE(item[QStringLiteral("text")].toString(), QStringLiteral("Image 64x32"));
    // The hash is that of the PNG bytes as offered. Decoding and encoding the image again could
    // change them, and the stored file must match them byte for byte too.
    QCOMPARE(item[QStringLiteral("contentHash")].toString(),
             QString::fromLatin1(QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex()));
    QFile stored(m_local->history.imagesDirectory() + u'/' + item[QStringLiteral("imageFileName")].toString());
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), png);

    // With images off, an image is skipped and does not fall back to anything else.
    m_local->config.setCaptureImages(false);
    // A different picture, so that it cannot be left out merely for being a repeat of the first.
    image.fill(Qt::yellow);
    png.clear();
    QBuffer second(&png);
    QVERIFY(second.open(QIODevice::WriteOnly) && image.save(&second, "PNG"));
    copy(QStringLiteral("image/png"), png);
    QCOMPARE(historyFile().size(), 1);
}

// Qt's own clipboard owner puts a value of several MB into one property (no INCR); the reader
// fetches it in pieces, and every byte must arrive, the last piece shorter than the others.
void ClipboardCaptureTest::largeImageInOneProperty()
{
    QImage image(1200, 900, QImage::Format_ARGB32);
    auto* generator = QRandomGenerator::global();
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        // Random pixels hardly compress: 1200 x 900 x 4 bytes are 4,320,000, which keeps the PNG
        // above the 3,145,728 bytes required below.
        for (int x = 0; x < image.width(); ++x) line[x] = generator->generate();
    }
    QByteArray png;
    QBuffer buffer(&png);
    QVERIFY(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG", 0));
    // The second argument is a length, so a single byte is added: a size of 4n becomes 4n + 1.
    if (png.size() % 4 == 0) png.append(QByteArray("tail", 1)); // a length no whole number of 32-bit units
    QVERIFY2(png.size() > 3 * 1024 * 1024, QByteArray::number(png.size()).constData());
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(png);
    file.close();

    QProcess offer;
    // The value is handed over as a file name, since a command line argument can hold neither zero
    // bytes nor several MB.
    offer.start(QStringLiteral(CLIPBOARD_OFFER), {QStringLiteral("image/png=@") + file.fileName()});
    QVERIFY(offer.waitForStarted());
    QVERIFY(offer.waitForReadyRead(10000));
    QTRY_COMPARE_WITH_TIMEOUT(m_local->history.items().size(), 1, 10000);
    const HistoryItem item = m_local->history.items().first();
    QCOMPARE(item.text, QStringLiteral("Image 1200x900"));
    QFile stored(m_local->history.imagesDirectory() + u'/' + item.imageFileName.value_or(QString()));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.readAll() == png);
    // Closing its input tells the offer program to quit.
    offer.closeWriteChannel();
    QVERIFY(offer.waitForFinished());
}

void ClipboardCaptureTest::firstFileOfUriList()
{
    // Two files are offered, but one item is expected, holding the plain path of the first and not
    // its URL.
    copy(QStringLiteral("text/uri-list"), "file:///etc/hostname\r\nfile:///etc/hosts\r\n");
    const QJsonArray history = historyFile();
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].toObject()[QStringLiteral("kind")].toString(), QStringLiteral("file"));
    QCOMPARE(history[0].toObject()[QStringLiteral("text")].toString(), QStringLiteral("/etc/hostname"));
}

void ClipboardCaptureTest::concealedIsNotCaptured()
{
    QProcess offer;
    offer.start(QStringLiteral(CLIPBOARD_OFFER),
                {QStringLiteral("text/plain=hunter2"), QStringLiteral("x-kde-passwordManagerHint=secret")});
    QVERIFY(offer.waitForStarted());
    QVERIFY(offer.waitForReadyRead(10000));
    QCOMPARE(offer.readLine().trimmed(), QByteArray("ready"));
    // An empty history proves something only once a pass has run with the secret on the clipboard.
    waitForPass();
    QCOMPARE(m_local->history.items().size(), 0);
    // The file must not even have been created, so nothing of the text went to disk.
    QVERIFY(!QFile::exists(m_local->history.historyFile()));

    // The same program offering the text without the hint is captured.
    offer.closeWriteChannel();
    // The first owner has to be gone before the second offer, so that the text captured next can
    // only come from the one without the hint.
    QVERIFY(offer.waitForFinished());
    QProcess plain;
    plain.start(QStringLiteral(CLIPBOARD_OFFER), {QStringLiteral("text/plain=hunter3")});
    QVERIFY(plain.waitForStarted());
    QVERIFY(plain.waitForReadyRead(10000));
    QTRY_COMPARE(m_local->history.items().size(), 1);
    QCOMPARE(m_local->history.items().first().text, QStringLiteral("hunter3"));
    plain.closeWriteChannel();
    QVERIFY(plain.waitForFinished());
}

void ClipboardCaptureTest::excludedApplication()
{
    QWidget window;
    window.resize(100, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QString id = QString::number(window.winId());
    QCOMPARE(QProcess::execute(QStringLiteral("xprop"),
                               {QStringLiteral("-id"), id, QStringLiteral("-f"), QStringLiteral("_GTK_APPLICATION_ID"),
                                QStringLiteral("8u"), QStringLiteral("-set"), QStringLiteral("_GTK_APPLICATION_ID"),
                                QStringLiteral("org.example.Vault")}),
             0);
    // The test sets the root window's property itself, as a window manager would, to name its own
    // window as the active one.
    QCOMPARE(
        QProcess::execute(QStringLiteral("xprop"),
                          {QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("_NET_ACTIVE_WINDOW"),
                           QStringLiteral("32x"), QStringLiteral("-set"), QStringLiteral("_NET_ACTIVE_WINDOW"), id}),
        0);
    // The change of property arrives as an event, so copying before it is noticed would credit the
    // text to no application or the wrong one.
    QTRY_COMPARE(m_local->activeWindow.applicationId(), QStringLiteral("org.example.Vault"));

    // Written in capitals while the window says "org.example.Vault": the comparison must ignore
    // case.
    m_local->config.setExcludedBundleIDs({QStringLiteral("ORG.EXAMPLE.VAULT")});
    copy(QStringLiteral("UTF8_STRING"), "from the vault");
    QCOMPARE(m_local->history.items().size(), 0);
    // The pass did see the text and noted it as the last content, although it added nothing to the
    // history.
    QCOMPARE(m_local->manager.capture().lastClipboardContent(), QStringLiteral("from the vault"));

    // Removing it restores capture at the next copy.
    m_local->config.setExcludedBundleIDs({});
    copy(QStringLiteral("UTF8_STRING"), "after the vault");
    QCOMPARE(m_local->history.items().size(), 1);
    // The property sits on the root window and would outlast this test, leaving later ones with
    // the id of a window that is gone.
    QProcess::execute(QStringLiteral("xprop"),
                      {QStringLiteral("-root"), QStringLiteral("-remove"), QStringLiteral("_NET_ACTIVE_WINDOW")});
}

void ClipboardCaptureTest::activeWindowClass()
{
    QWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(QProcess::execute(QStringLiteral("xprop"),
                               {QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("_NET_ACTIVE_WINDOW"),
                                QStringLiteral("32x"), QStringLiteral("-set"), QStringLiteral("_NET_ACTIVE_WINDOW"),
                                QString::number(window.winId())}),
             0);
    // No _GTK_APPLICATION_ID: the class part of WM_CLASS, which Qt sets to the application name.
    QTRY_COMPARE(m_local->activeWindow.applicationId(), QCoreApplication::applicationName());
    QCOMPARE(
        QProcess::execute(QStringLiteral("xprop"),
                          {QStringLiteral("-root"), QStringLiteral("-remove"), QStringLiteral("_NET_ACTIVE_WINDOW")}),
        0);
    // Without an active window there is no application id at all, rather than the last one known.
    QTRY_VERIFY(!m_local->activeWindow.applicationId());
}

void ClipboardCaptureTest::contentAtStartIsNotCaptured()
{
    // Drops the manager that init() has just made, so that none is running while the content is
    // set.
    m_local.reset();
    const QtClipboard watcher;
    QProcess::execute(QStringLiteral("sh"),
                      {QStringLiteral("-c"), QStringLiteral("printf 'already there' | xclip -selection clipboard")});
    QTRY_VERIFY(systemClipboard() && systemClipboard()->text() == u"already there");
    // Late notifications of this content must be used up first; one arriving after the new manager
    // starts would look like a fresh copy.
    waitForQuiet(watcher);
    init(); // a manager starting now, with the content already there
    // Time for a pass that would wrongly take the old content to show itself.
    QTest::qWait(700);
    QCOMPARE(m_local->history.items().size(), 0);
    copy(QStringLiteral("UTF8_STRING"), "the first change");
    // Exactly one item: the first change is captured and does not bring the earlier content along.
    QCOMPARE(m_local->history.items().size(), 1);
}

// Unlike the guiless main of the backend tests, this one creates the GUI application that the
// clipboard and the test windows need.
QTEST_MAIN(ClipboardCaptureTest)
#include "tst_clipboardcapture.moc"
