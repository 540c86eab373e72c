#include "app/AppDelegate.h"
#include "app/CaretBlinkLimit.h"
#include "app/CommandLine.h"
#include "app/UnixSignals.h"
#include "platform/HeapTrim.h"
#include "platform/SingleInstance.h"
#include "platform/wayland/DesktopBackends.h"
#include "platform/wayland/WaylandActivation.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    HeapTrim::keepOneHeap();
    QCoreApplication::setApplicationName(QStringLiteral("Trov"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TROV_VERSION));
    LaunchRequest request = CommandLine::parseOrExit(argc, argv);

    DesktopBackends::choosePlatform();
    QApplication app(argc, argv);
    // The Wayland application id of every window: the name of trov.desktop.
    QGuiApplication::setDesktopFileName(QStringLiteral("trov"));
    app.setQuitOnLastWindowClosed(false);
    // The panel of a running Trov may take the focus on Wayland only with a token: the desktop's,
    // when it started this program with one, else one this start asks for.
    if (request.actions.contains(HotKeyAction::showMain) && request.activationToken.isEmpty()) {
        request.activationToken = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
        qunsetenv("XDG_ACTIVATION_TOKEN");
        if (request.activationToken.isEmpty() && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            request.activationToken =
                QString::fromUtf8(WaylandActivation::requestToken({}, QGuiApplication::desktopFileName()));
    }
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
