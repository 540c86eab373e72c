/*
 * Splits the command line into the leading options and the command, then runs the command inside
 * the Qt event loop and exits with its code.
 */
#include "CliCommands.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("trov-cli"));

    CliOptions options;
    QStringList arguments = QCoreApplication::arguments().mid(1);
    // Options are read only up to the first word without "--", so in "history --json" the --json
    // stays with the command.
    while (!arguments.isEmpty() && arguments.first().startsWith(QLatin1String("--"))) {
        const QString flag = arguments.takeFirst();
        QString* target = flag == QLatin1String("--url") ? &options.url
            : flag == QLatin1String("--key")             ? &options.key
            : flag == QLatin1String("--key-file")        ? &options.keyFile
                                                         : nullptr;
        // An unknown option and an option at the end without its value are treated alike.
        if (!target || arguments.isEmpty()) {
            QTextStream(stderr) << cliUsageText();
            return cliUsage;
        }
        *target = arguments.takeFirst();
    }
    options.command = arguments;

    // Started inside the event loop, so that even a command that needs no waiting can end it.
    QTimer::singleShot(0, &app,
                       [options]() { runCliCommand(options).then([](int code) { QCoreApplication::exit(code); }); });
    return app.exec();
}
