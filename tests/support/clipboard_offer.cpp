// Owns the X clipboard with the formats given as FORMAT=VALUE arguments (VALUE "@path" reads a
// file) until its standard input closes or 30 s pass. Prints "ready" once it owns it.
//
// With --lines instead, every line read from standard input becomes the clipboard's content, one
// change each, and "ok" is printed after each; it ends when standard input closes. A line
// "image/png=@path" offers the file's bytes in that format, any other line is text.
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

int offerLines(QGuiApplication& app)
{
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[65536];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            auto* data = new QMimeData;
            static const QRegularExpression formatOffer(QStringLiteral("^([a-z]+/[a-z0-9.+-]+)=@(.+)$"));
            if (const auto match = formatOffer.match(line); match.hasMatch()) {
                QFile file(match.captured(2));
                if (!file.open(QIODevice::ReadOnly)) return app.exit(2);
                data->setData(match.captured(1), file.readAll());
            } else {
                data->setText(line);
            }
            QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
            std::puts("ok");
        }
        std::fflush(stdout);
    });
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    if (app.arguments().value(1) == u"--lines") return offerLines(app);
    auto* data = new QMimeData;
    for (const QString& argument : app.arguments().mid(1)) {
        const qsizetype equals = argument.indexOf(u'=');
        if (equals < 1) return 2;
        const QString format = argument.left(equals);
        const QString value = argument.mid(equals + 1);
        QByteArray bytes = value.toUtf8();
        if (value.startsWith(u'@')) {
            QFile file(value.mid(1));
            if (!file.open(QIODevice::ReadOnly)) return 2;
            bytes = file.readAll();
        }
        data->setData(format, bytes);
    }
    QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    std::puts("ready");
    std::fflush(stdout);
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[64];
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) app.quit();
    });
    QTimer::singleShot(30000, &app, &QGuiApplication::quit);
    return app.exec();
}
