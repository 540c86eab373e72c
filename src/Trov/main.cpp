#include "app/AppDelegate.h"
#include "app/CaretBlinkLimit.h"
#include "app/CommandLine.h"
#include "app/UnixSignals.h"
#include "platform/HeapTrim.h"
#include "platform/SingleInstance.h"
#include "platform/wayland/DesktopBackends.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    HeapTrim::keepOneHeap();
    QCoreApplication::setApplicationName(QStringLiteral("Trov"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TROV_VERSION));
    const LaunchRequest request = CommandLine::parseOrExit(argc, argv);

    DesktopBackends::choosePlatform();
    QApplication app(argc, argv);
    // The Wayland application id of every window: the name of trov.desktop.
    QGuiApplication::setDesktopFileName(QStringLiteral("trov"));
    app.setQuitOnLastWindowClosed(false);
    if (SingleInstance::forwardToRunningInstance(request.arguments())) return 0;

    // SIGTERM and SIGINT quit through the event loop, so termination runs as on a normal quit.
    UnixSignals::quitOnTermination();

    SingleInstance instance;
    instance.listen();
    UrlSchemeHandler::install();
    CaretBlinkLimit caretBlinkLimit;

    AppDelegate delegate;
    QObject::connect(&instance, &SingleInstance::argumentsReceived, &delegate, &AppDelegate::handleForwardedArguments);
    // The start's own request waits for the tray icon, where the panel opens.
    QObject::connect(
        &delegate, &AppDelegate::ready, &delegate, [&delegate, request] { delegate.handleLaunchRequest(request); },
        Qt::SingleShotConnection);
    delegate.start();
    return app.exec();
}
