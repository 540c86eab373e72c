/*
 * Points HOME, XDG_CONFIG_HOME and XDG_DATA_HOME into a fresh temporary directory on construction
 * and puts the saved values back on destruction. The environment belongs to the whole process, so
 * an instance has to exist before the code under test looks up its folders.
 */
#pragma once

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// A throw-away home folder: HOME and the XDG folders point into it while it lives.
class TestHome {
public:
    TestHome()
    {
        QVERIFY2(m_dir.isValid(), "cannot create a temporary home");
        m_saved = {qgetenv("HOME"), qgetenv("XDG_CONFIG_HOME"), qgetenv("XDG_DATA_HOME")};
        qputenv("HOME", m_dir.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (m_dir.path() + QStringLiteral("/.config")).toUtf8());
        qputenv("XDG_DATA_HOME", (m_dir.path() + QStringLiteral("/.local/share")).toUtf8());
    }
    ~TestHome()
    {
        qputenv("HOME", m_saved[0]);
        qputenv("XDG_CONFIG_HOME", m_saved[1]);
        qputenv("XDG_DATA_HOME", m_saved[2]);
    }
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    QString path() const { return m_dir.path(); }
    QString configFile() const { return m_dir.path() + QStringLiteral("/.config/quorrel/config.json"); }
    QString dataDirectory() const { return m_dir.path() + QStringLiteral("/.local/share/Quorrel"); }

private:
    QTemporaryDir m_dir;
    // Filled in the order HOME, XDG_CONFIG_HOME, XDG_DATA_HOME; the destructor reads it by index.
    QList<QByteArray> m_saved;
};
