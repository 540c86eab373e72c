#pragma once

// Shared by every harness: input conversion, checks that abort (so libFuzzer keeps the input),
// a quiet Qt message handler and a private scratch folder for harnesses that read files.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace Fuzz {

// A copy, so reads past the end of the input are caught by AddressSanitizer in Qt's buffers too.
inline QByteArray bytes(const uint8_t* data, size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

// Input whose first byte chooses what to exercise.
struct Selected {
    int selector = -1;
    QByteArray rest;
};
inline Selected select(const uint8_t* data, size_t size, int choices)
{
    if (size == 0) return {};
    return {int(data[0] % choices), bytes(data + 1, size - 1)};
}

// Log lines and warnings of the code under test would only slow the fuzzer down.
inline void quietMessages()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "qFatal: %s\n", qPrintable(message));
            std::abort();
        }
    });
}

// An empty folder of this process, on a memory file system when there is one; removed at exit.
inline QString scratchFolder(const QString& name)
{
    static QString folder;
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    folder = base + QStringLiteral("/trov-fuzz-%1-%2").arg(name).arg(QCoreApplication::applicationPid());
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder)) std::abort();
    std::atexit([] { QDir(folder).removeRecursively(); });
    return folder;
}

inline void writeFile(const QString& path, const QByteArray& contents)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size()) std::abort();
}

} // namespace Fuzz
