#include "TestHome.h"

#include "diag/Log.h"
#include "settings/Paths.h"
#include "diag/DiagLog.h"

#include <QDirIterator>
#include <QMutex>
#include <QtTest>

namespace {

QString logOutput;
QMutex logLock;

void captureLog(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker locker(&logLock);
    logOutput += QString::fromLatin1(context.category) + u' ' + message + u'\n';
}

} // namespace

// Everything that can reach a diagnostic field or a local log line passes the sanitizer:
// feed each kind of private text through both and read the spool and the log back.
class DiagPrivacyTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nothingPrivateSurvives_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("secret"); // the part that must not appear anywhere
        QTest::newRow("sealed clipboard text") << "payload ENC2:U2VjcmV0IGNsaXBib2FyZCBub3Rl+/== rejected"
                                               << "U2VjcmV0IGNsaXBib2FyZCBub3Rl";
        QTest::newRow("sealed clipboard file") << "header TROVENC2QmluYXJ5IGNvbnRlbnQ= bad"
                                               << "QmluYXJ5IGNvbnRlbnQ";
        QTest::newRow("copied one-time code link") << "copied quorrel://pair?v=2&k=c2VjcmV0LWtleS10ZXh0 now"
                                                   << "c2VjcmV0LWtleS10ZXh0";
        QTest::newRow("access token") << "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.sig_Part-1 expired"
                                      << "eyJzdWIiOiJ1c2VyIn0";
        QTest::newRow("bearer header") << "sent Authorization: Bearer opaque-token-value"
                                       << "opaque-token-value";
        QTest::newRow("backend key") << "apikey sb_publishable_Xy12Ab34Cd56 refused"
                                     << "Xy12Ab34Cd56";
        QTest::newRow("secret key") << "apikey sb_secret_Zz99Yy88 refused"
                                    << "Zz99Yy88";
        QTest::newRow("sync key") << "key 0hG2nZ5xQm4tR8vW1yB3cE6fJ9kL2pS5uA7dF0gH3jK= bad"
                                  << "0hG2nZ5xQm4tR8vW1yB3cE6fJ9kL2pS5uA7dF0gH3jK";
        QTest::newRow("e-mail") << "magic link for Jane.Doe+trov@Example.ORG sent"
                                << "Jane.Doe+trov@Example.ORG";
        QTest::newRow("path") << "cannot read /home/jane/Private/tax-2025.pdf"
                              << "/home/jane/Private";
        QTest::newRow("url") << "GET https://abc.supabase.co/rest/v1/clipboard?id=eq.5 failed"
                             << "abc.supabase.co";
        QTest::newRow("user id") << "user 6F9619FF-8B86-D011-B42D-00C04FC964FF signed in"
                                 << "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    }
    void nothingPrivateSurvives()
    {
        QFETCH(QString, text);
        QFETCH(QString, secret);
        TestHome home;
        qInstallMessageHandler(captureLog);
        {
            QMutexLocker locker(&logLock);
            logOutput.clear();
        }

        DiagEngine engine(DiagEngine::standardSettings());
        engine.start(true, false, QStringLiteral("desk"));
        engine.setAccount(QStringLiteral("11111111-1111-4111-8111-111111111111"));
        engine.submit(QStringLiteral("item.send.failed"), DiagLevel::error, std::nullopt,
                      {{QStringLiteral("err_msg"), text}, {QStringLiteral("err_code"), text.section(u' ', 1, 1)}});
        Trov::log(QStringLiteral("send failed: ") + text + u'\n' + text);
        QVERIFY(engine.persistForTermination());
        engine.shutDown();
        qInstallMessageHandler(nullptr);

        QString spooled;
        int files = 0;
        QDirIterator it(Paths::dataDirectory() + QStringLiteral("/diag"), QDir::Files);
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            spooled += QString::fromUtf8(file.readAll());
            ++files;
        }
        QCOMPARE(files, 1);
        QVERIFY(spooled.contains(QStringLiteral("item.send.failed")));
        QVERIFY2(!spooled.contains(secret, Qt::CaseInsensitive), qPrintable(spooled));

        QMutexLocker locker(&logLock);
        QVERIFY(logOutput.contains(QStringLiteral("quorrel.diag [e] item.send.failed")));
        QVERIFY(logOutput.contains(QStringLiteral("quorrel.sync send failed: ")));
        QVERIFY2(!logOutput.contains(secret, Qt::CaseInsensitive), qPrintable(logOutput));
        // One log call stays one line: the line break in the message is escaped.
        QCOMPARE(logOutput.count(QStringLiteral("quorrel.sync")), 1);
        QVERIFY(logOutput.contains(QStringLiteral("\\n")));
    }

    void logLinesEscapeControls_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("line");
        QTest::newRow("line breaks") << "a\nforged line\r\tb"
                                     << "a\\nforged line\\r\\tb";
        QTest::newRow("terminal escape") << "\x1b[31mred"
                                         << "\\u{001b}[31mred";
        QTest::newRow("bidi override") << QStringLiteral("abc\u202Edef") << "abc\\u{202e}def";
        QTest::newRow("tag character") << QStringLiteral("x\U000E0001y") << "x\\u{e0001}y";
        QTest::newRow("emoji kept") << QStringLiteral("ok \U0001F600") << QStringLiteral("ok \U0001F600");
        QTest::newRow("scrubbed first") << "mail a@b.io\n"
                                        << "mail [redacted]\\n";
    }
    void logLinesEscapeControls()
    {
        QFETCH(QString, message);
        QFETCH(QString, line);
        qInstallMessageHandler(captureLog);
        {
            QMutexLocker locker(&logLock);
            logOutput.clear();
        }
        Trov::log(message);
        qInstallMessageHandler(nullptr);
        QMutexLocker locker(&logLock);
        QCOMPARE(logOutput, QStringLiteral("quorrel.sync ") + line + u'\n');
    }
};

QTEST_GUILESS_MAIN(DiagPrivacyTest)
#include "tst_diagprivacy.moc"
