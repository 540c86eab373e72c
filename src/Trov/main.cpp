#include "Config.h"
#include "HistoryStore.h"
#include "UnixSignals.h"
#include "diag/DiagLog.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Trov"));
    app.setQuitOnLastWindowClosed(false);

    // Diagnostics first, so that everything after can record events; quit records
    // "app.terminate" and moves pending events to disk.
    UnixSignals::quitOnTermination();
    DiagLog::startForApplication();

    HistoryStore history;
    return app.exec();
}
