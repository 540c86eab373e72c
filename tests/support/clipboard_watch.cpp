// Prints the CLIPBOARD text of the display once at start and again on every owner change, one
// line each (backslash and newline escaped), until its standard input closes. Scripts time
// clipboard changes with it without polling.
#include <QClipboard>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto print = [clipboard] {
        QString text = clipboard->text(QClipboard::Clipboard);
        text.replace(u'\\', QStringLiteral("\\\\")).replace(u'\n', QStringLiteral("\\n"));
        std::fputs(text.toUtf8().append('\n').constData(), stdout);
        std::fflush(stdout);
    };
    QObject::connect(clipboard, &QClipboard::changed, &app, [print](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) print();
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QCoreApplication::quit();
    });
    print();
    return app.exec();
}
