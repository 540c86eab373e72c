#include "EventLoopProbe.h"
#include "LocalManagerOnX11.h"
#include "clipboard/CaptureLoop.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

// Owners of the X clipboard that never answer, answer late, send without end or offer a thousand
// formats (tests/support/clipboard_hostile): the GUI thread keeps running, memory stays bounded,
// and the next ordinary copy is captured.
class HostileClipboardTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void hostileOwner_data();
    void hostileOwner();

private:
    std::unique_ptr<LocalManagerOnX11> m_local;
};

void HostileClipboardTest::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs the X server of the test session");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
}

void HostileClipboardTest::init()
{
    m_local = std::make_unique<LocalManagerOnX11>();
}

void HostileClipboardTest::cleanup()
{
    m_local.reset();
}

void HostileClipboardTest::hostileOwner_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("captured"); // the newest history text afterwards, "" for none
    QTest::addColumn<QString>("logged");   // a line of the local log it must cause
    const QString late = QStringLiteral("^Clipboard not captured: the clipboard's owner did not answer in time$");
    const QString tooLarge = QStringLiteral("^Clipboard text larger than 1 MiB not captured$");
    QTest::newRow("never answers") << QStringLiteral("silent") << QString() << late;
    QTest::newRow("answers after 10 s") << QStringLiteral("slow") << QString() << late;
    QTest::newRow("1 GiB of text in pieces") << QStringLiteral("huge") << QString() << tooLarge;
    QTest::newRow("48 MiB of text at once") << QStringLiteral("bigproperty") << QString() << tooLarge;
    QTest::newRow("a thousand formats") << QStringLiteral("formats") << QStringLiteral("thousand formats") << QString();
}

void HostileClipboardTest::hostileOwner()
{
    QFETCH(QString, mode);
    QFETCH(QString, captured);
    QFETCH(QString, logged);
    if (!logged.isEmpty()) QTest::ignoreMessage(QtInfoMsg, QRegularExpression(logged));
    QTRY_VERIFY(!m_local->manager.capture().isPassRunning());
    QSignalSpy passes(&m_local->manager.capture(), &CaptureLoop::passFinished);
    const EventLoopProbe probe;

    QProcess owner;
    owner.start(QStringLiteral(CLIPBOARD_HOSTILE), {mode});
    QVERIFY(owner.waitForStarted());
    QTRY_VERIFY(owner.canReadLine());
    QCOMPARE(owner.readLine().trimmed(), QByteArray("ready"));
    // The pass over the hostile content ends, whatever the owner does.
    QTRY_VERIFY_WITH_TIMEOUT(!passes.isEmpty() && !m_local->manager.capture().isPassRunning(), 15000);
    const QString problem = probe.problem(mode);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    if (captured.isEmpty())
        QVERIFY(m_local->history.items().isEmpty());
    else
        QCOMPARE(m_local->history.items().value(0).text, captured);

    // The next ordinary copy is captured, and the hostile owner learns that it lost the clipboard.
    const QString next = QStringLiteral("after %1").arg(mode);
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-selection"), QStringLiteral("clipboard")});
    QVERIFY(xclip.waitForStarted());
    xclip.write(next.toUtf8());
    xclip.closeWriteChannel();
    QVERIFY(xclip.waitForFinished());
    QTRY_COMPARE_WITH_TIMEOUT(m_local->history.items().value(0).text, next, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(owner.state(), QProcess::NotRunning, 5000);
    const QByteArray sent = owner.readAll().trimmed();
    QVERIFY2(sent.startsWith("sent "), sent.constData());
    qInfo("%s: the owner %s bytes", qPrintable(mode), sent.constData());
    // Of an endless offer only what the limit needs was taken.
    QVERIFY2(sent.mid(5).toLongLong() < 64 * 1024 * 1024, sent.constData());
}

QTEST_MAIN(HostileClipboardTest)
#include "tst_hostileclipboard.moc"
