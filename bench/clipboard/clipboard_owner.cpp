// One long-lived clipboard owner for the benchmark, so that a measured copy does not include
// starting a process. Reads commands from standard input, one per line:
//   text <utf-8 text>      owns CLIPBOARD with the text
//   file <mime> <path>     owns CLIPBOARD with the file's bytes as <mime>
// After taking ownership it prints "<steady ms> <wall ms>": the moment of the copy on the
// monotonic clock (as Python's time.monotonic) and on the wall clock (as JavaScript's Date.now).
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

double millisecondsOf(auto clockNow)
{
    return std::chrono::duration<double, std::milli>(clockNow.time_since_epoch()).count();
}

QMimeData* mimeDataFor(const QByteArray& line)
{
    auto* data = new QMimeData;
    if (line.startsWith("text ")) {
        data->setText(QString::fromUtf8(line.mid(5)));
        return data;
    }
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() == 3 && parts[0] == "file") {
        QFile file(QString::fromUtf8(parts[2]));
        if (file.open(QIODevice::ReadOnly)) {
            data->setData(QString::fromUtf8(parts[1]), file.readAll());
            return data;
        }
    }
    delete data;
    return nullptr;
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[65536];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) return app.quit();
        pending.append(buffer, got);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            QMimeData* data = mimeDataFor(line);
            if (!data) {
                std::puts("error");
            } else {
                QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
                std::printf("%.3f %.3f\n", millisecondsOf(std::chrono::steady_clock::now()),
                            millisecondsOf(std::chrono::system_clock::now()));
            }
            std::fflush(stdout);
        }
    });
    return app.exec();
}
