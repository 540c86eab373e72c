#pragma once

#include "PostgresFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#ifndef TROV_BINARY_DIR
#error "TrovServerFixture.h needs TROV_BINARY_DIR (set by trov_add_test)"
#endif

// A real trov-server on a free loopback port with a throw-away data folder.
//
//     TrovServerFixture server;
//     QVERIFY(server.start());            // or start({"--test-hooks"})
//     server.url(); server.anonKey(); server.serviceKey(); server.serviceUrl();
//     server.outbox();                    // sign-in mails written so far
//     server.lastOtp("a@b.test");         // newest code mailed to that address
//
// The server stops when the fixture goes out of scope. The data folder survives
// restart() so a test can stop and start the same server state. With TROV_TEST_BACKEND=postgresql
// the rows live in a new database of the executable's private PostgreSQL (databaseUrl()).
class TrovServerFixture {
public:
    TrovServerFixture() = default;
    ~TrovServerFixture() { stop(); }
    TrovServerFixture(const TrovServerFixture&) = delete;
    TrovServerFixture& operator=(const TrovServerFixture&) = delete;

    static QString binaryPath()
    {
        const QByteArray fromEnv = qgetenv("TROV_SERVER_BIN");
        if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
        return QStringLiteral(TROV_BINARY_DIR "/src/server/trov-server");
    }

    // Starts the server and waits for its start line. Extra arguments are
    // passed through (for example "--test-hooks").
    [[nodiscard]] bool start(const QStringList& extraArguments = {}, int timeoutMs = 15000)
    {
        stop();
        if (!m_data.isValid()) return false;
        m_arguments = extraArguments;
        m_process = new QProcess;
        m_process->setReadChannel(QProcess::StandardOutput);
        // The server logs to stderr; TROV_SERVER_LOG=1 shows it, otherwise it is dropped.
        if (qEnvironmentVariableIsSet("TROV_SERVER_LOG"))
            m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        else
            m_process->setStandardErrorFile(QProcess::nullDevice());
        if (testsOnPostgres() && m_databaseUrl.isEmpty()) {
            m_databaseUrl = PostgresFixture::shared().newDatabase();
            if (m_databaseUrl.isEmpty()) {
                qWarning("PostgreSQL did not start: %s", qPrintable(PostgresFixture::shared().problem()));
                return false;
            }
        }
        QStringList arguments{QStringLiteral("--data"), dataPath(),
                              QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                              QStringLiteral("--port"), QStringLiteral("0")};
        if (!m_databaseUrl.isEmpty()) arguments += {QStringLiteral("--database"), m_databaseUrl};
        arguments += extraArguments;
        m_process->start(binaryPath(), arguments);
        if (!m_process->waitForStarted(timeoutMs)) return false;
        QByteArray line;
        QElapsedTimer clock;
        clock.start();
        while (!line.endsWith('\n')) {
            if (clock.elapsed() > timeoutMs || m_process->state() != QProcess::Running) return false;
            m_process->waitForReadyRead(100);
            line += m_process->readLine();
        }
        const QJsonObject info = QJsonDocument::fromJson(line).object();
        m_url = info.value(QStringLiteral("url")).toString();
        m_anonKey = info.value(QStringLiteral("anon_key")).toString();
        m_serviceKey = info.value(QStringLiteral("service_key")).toString();
        m_serviceUrl = info.value(QStringLiteral("service_url")).toString();
        return !m_url.isEmpty() && !m_anonKey.isEmpty();
    }

    // Stops the server (SIGTERM, then SIGKILL after a grace period).
    void stop()
    {
        if (!m_process) return;
        if (m_process->state() != QProcess::NotRunning) {
            m_process->terminate();
            if (!m_process->waitForFinished(5000)) {
                m_process->kill();
                m_process->waitForFinished(5000);
            }
        }
        delete m_process;
        m_process = nullptr;
    }

    // Kills the server at once, as a crash would.
    void kill()
    {
        if (!m_process) return;
        m_process->kill();
        m_process->waitForFinished(5000);
        delete m_process;
        m_process = nullptr;
    }

    // Starts again on the same data folder (on a new free port).
    [[nodiscard]] bool restart() { return start(m_arguments); }

    bool isRunning() const { return m_process && m_process->state() == QProcess::Running; }
    qint64 processId() const { return m_process ? m_process->processId() : 0; }

    QString url() const { return m_url; }
    QString anonKey() const { return m_anonKey; }
    QString serviceKey() const { return m_serviceKey; }
    QString serviceUrl() const { return m_serviceUrl; }
    QString dataPath() const { return m_sharedData.isEmpty() ? m_data.path() : m_sharedData; }
    // The PostgreSQL database of this server, or empty on SQLite.
    QString databaseUrl() const { return m_databaseUrl; }
    // Keeps the rows in this PostgreSQL database (whatever TROV_TEST_BACKEND says).
    void useDatabase(const QString& url) { m_databaseUrl = url; }
    // Shares another server's data folder and database, as a second instance behind a load balancer.
    void shareStateWith(const TrovServerFixture& other)
    {
        m_sharedData = other.dataPath();
        m_databaseUrl = other.databaseUrl();
    }

    // Every sign-in mail written so far, oldest first.
    QList<QJsonObject> outbox() const
    {
        QList<QJsonObject> mails;
        QFile file(dataPath() + QStringLiteral("/outbox.jsonl"));
        if (!file.open(QIODevice::ReadOnly)) return mails;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            if (!line.isEmpty()) mails.append(QJsonDocument::fromJson(line).object());
        }
        return mails;
    }

    // The newest mail to an address, or an empty object.
    QJsonObject lastMail(const QString& email) const
    {
        const QList<QJsonObject> mails = outbox();
        for (auto it = mails.crbegin(); it != mails.crend(); ++it) {
            if (it->value(QStringLiteral("email")).toString().compare(email, Qt::CaseInsensitive) == 0) return *it;
        }
        return {};
    }

    QString lastOtp(const QString& email) const { return lastMail(email).value(QStringLiteral("otp")).toString(); }
    QString lastLink(const QString& email) const { return lastMail(email).value(QStringLiteral("link")).toString(); }

private:
    QTemporaryDir m_data;
    QString m_sharedData;
    QString m_databaseUrl;
    QProcess* m_process = nullptr;
    QStringList m_arguments;
    QString m_url;
    QString m_anonKey;
    QString m_serviceKey;
    QString m_serviceUrl;
};
