#include "TestHome.h"

#include "diag/DiagLog.h"

#include <QDirIterator>
#include <QProcess>
#include <QtTest>

#include <csignal>

// The application records its launch and, when asked to terminate, its end, and leaves the
// pending events sealed on disk.
class DiagLifecycleTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void launchAndTerminateAreSpooled_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }
    void launchAndTerminateAreSpooled()
    {
        QFETCH(int, signal);
        TestHome home;
        QProcess trov;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quorrel.diag.info=true"));
        trov.setProcessEnvironment(environment);
        trov.setProcessChannelMode(QProcess::MergedChannels);
        trov.start(QStringLiteral(TROV_BINARY_DIR "/src/Trov/trov"), {});
        QVERIFY(trov.waitForStarted());
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += trov.readAll()).contains("[i] app.launch") || trov.state() != QProcess::Running, 10000);
        QCOMPARE(trov.state(), QProcess::Running);
        ::kill(pid_t(trov.processId()), signal);
        QVERIFY(trov.waitForFinished(5000));
        QCOMPARE(trov.exitStatus(), QProcess::NormalExit);
        output += trov.readAll();
        QVERIFY2(output.contains("[i] app.terminate"), output.constData());

        const QString spool = home.dataDirectory() + QStringLiteral("/diag");
        QCOMPARE(QFileInfo(spool).permissions() & 0x7077,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QStringList batches = QDir(spool).entryList({QStringLiteral("batch-*.jsonl")}, QDir::Files);
        QCOMPARE(batches.size(), 1);
        QVERIFY(!QFileInfo::exists(spool + QStringLiteral("/open.jsonl")));
        QFile batch(spool + u'/' + batches[0]);
        QVERIFY(batch.open(QIODevice::ReadOnly));
        const QByteArray content = batch.readAll();
        const QList<QByteArray> lines = content.trimmed().split('\n');
        // A header, the launch, the start-up steps that finished before the signal came (the
        // start waits for the keyring), and the end.
        QVERIFY2(lines.size() >= 3, content.constData());
        const QJsonObject launch = QJsonDocument::fromJson(lines[1]).object();
        QCOMPARE(launch.value(u"e").toString(), QStringLiteral("app.launch"));
        QCOMPARE(launch.value(u"f").toObject().value(u"os").toString(), DiagLog::osVersion());
        QVERIFY(!launch.value(u"f").toObject().value(u"version").toString().isEmpty());
        QSet<QString> startUp{QStringLiteral("auth.session.restored"), QStringLiteral("app.start")};
        for (qsizetype i = 2; i < lines.size() - 1; ++i)
            QVERIFY2(startUp.remove(QJsonDocument::fromJson(lines[i]).object().value(u"e").toString()), content.constData());
        QCOMPARE(QJsonDocument::fromJson(lines.last()).object().value(u"e").toString(), QStringLiteral("app.terminate"));
    }

    void endpoints_data()
    {
        QTest::addColumn<QString>("serviceURL");
        QTest::addColumn<bool>("localAllowed");
        QTest::addColumn<QString>("endpoint");
        QTest::newRow("https") << "https://trov.example.com" << false << "https://trov.example.com/api/diag";
        QTest::newRow("trailing slashes")
            << "https://trov.example.com/base//" << false << "https://trov.example.com/base/api/diag";
        QTest::newRow("plain http") << "http://trov.example.com" << true << "";
        QTest::newRow("local refused") << "http://127.0.0.1:8080" << false << "";
        QTest::newRow("local allowed") << "http://127.0.0.1:8080" << true << "http://127.0.0.1:8080/api/diag";
        QTest::newRow("localhost allowed") << "http://localhost:9" << true << "http://localhost:9/api/diag";
        QTest::newRow("query") << "https://trov.example.com/?x=1" << false << "";
        QTest::newRow("user info") << "https://me:pw@trov.example.com" << false << "";
        QTest::newRow("not a url") << "trov" << false << "";
    }
    void endpoints()
    {
        QFETCH(QString, serviceURL);
        QFETCH(bool, localAllowed);
        QFETCH(QString, endpoint);
        qputenv("TROV_ALLOW_LOCAL_BACKEND", localAllowed ? "1" : "0");
        QCOMPARE(DiagLog::endpointFor(serviceURL).toString(), endpoint);
        qunsetenv("TROV_ALLOW_LOCAL_BACKEND");
    }

    void hardwareModel()
    {
        QTemporaryDir dir;
        QCOMPARE(DiagLog::hardwareModel(dir.path() + QStringLiteral("/missing")), QStringLiteral("PC"));
        QFile file(dir.path() + QStringLiteral("/product_name"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("ThinkPad X1 Carbon\n");
        file.close();
        QCOMPARE(DiagLog::hardwareModel(file.fileName()), QStringLiteral("ThinkPad X1 Carbon"));
        QVERIFY(
            QRegularExpression(QStringLiteral("^Linux \\d+\\.\\d+\\.\\d+$")).match(DiagLog::osVersion()).hasMatch());
    }
};

QTEST_GUILESS_MAIN(DiagLifecycleTest)
#include "tst_diaglifecycle.moc"
