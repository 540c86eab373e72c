#include "Config.h"
#include "HistoryStore.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Trov"));
    app.setQuitOnLastWindowClosed(false);
    HistoryStore history;
    return app.exec();
}
