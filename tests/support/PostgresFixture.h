#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

#ifndef TROV_SOURCE_DIR
#error "PostgresFixture.h needs TROV_SOURCE_DIR (set by trov_add_test)"
#endif

// A private PostgreSQL for one test executable, started on first use and stopped when the
// process ends (tests/support/private_postgres.sh: initdb into a temporary folder, a socket of
// its own, no TCP). Each database it hands out is new and owned by the ordinary role "trov".
//
//     const QString url = PostgresFixture::shared().newDatabase(); // postgresql://trov@...
class PostgresFixture {
public:
    static PostgresFixture& shared()
    {
        static PostgresFixture instance;
        return instance;
    }

    ~PostgresFixture() { stop(); }
    PostgresFixture(const PostgresFixture&) = delete;
    PostgresFixture& operator=(const PostgresFixture&) = delete;

    // The URL trov-server takes with --database; empty when PostgreSQL could not start.
    QString newDatabase()
    {
        if (!m_started && !start()) return {};
        const QString name = QStringLiteral("trov_%1").arg(++m_databases);
        if (!script({QStringLiteral("createdb"), m_dir.path(), name})) return {};
        return QStringLiteral("postgresql://trov@localhost/%1?host=%2")
            .arg(name, QString::fromUtf8(QUrl::toPercentEncoding(m_socket)));
    }

    QString problem() const { return m_problem; }

private:
    PostgresFixture() = default;

    static QString scriptPath() { return QStringLiteral(TROV_SOURCE_DIR "/tests/support/private_postgres.sh"); }

    bool script(const QStringList& arguments, QByteArray* output = nullptr)
    {
        QProcess process;
        process.start(scriptPath(), arguments);
        if (!process.waitForFinished(90000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            m_problem = QString::fromUtf8(process.readAllStandardError());
            return false;
        }
        if (output) *output = process.readAllStandardOutput();
        return true;
    }

    bool start()
    {
        if (!m_dir.isValid()) return false;
        QByteArray output;
        m_started = script({QStringLiteral("start"), m_dir.path()}, &output);
        m_socket = QString::fromUtf8(output).trimmed();
        return m_started;
    }

    // Runs at process exit, after the application object is gone: a plain child process.
    void stop()
    {
        if (!m_started) return;
        m_started = false;
        const QByteArray path = QFile::encodeName(scriptPath());
        const QByteArray dir = QFile::encodeName(m_dir.path());
        char* const argv[] = {const_cast<char*>(path.constData()), const_cast<char*>("stop"),
                              const_cast<char*>(dir.constData()), nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, path.constData(), nullptr, nullptr, argv, environ) == 0) {
            int status = 0;
            waitpid(child, &status, 0);
        }
    }

    QTemporaryDir m_dir;
    QString m_socket;
    QString m_problem;
    bool m_started = false;
    int m_databases = 0;
};

// Which database the server tests run on: TROV_TEST_BACKEND=postgresql, else SQLite.
inline bool testsOnPostgres() { return qEnvironmentVariable("TROV_TEST_BACKEND") == QLatin1String("postgresql"); }
