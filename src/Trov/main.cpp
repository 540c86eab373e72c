#include "TrovCore/Identifiers.h"
#include "app/UnixSignals.h"
#include "app/AppDelegate.h"
#include "platform/SingleInstance.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Trov"));
    app.setApplicationVersion(QStringLiteral(TROV_VERSION));
    app.setQuitOnLastWindowClosed(false);

    QList<QUrl> urls;
    for (const QString& argument : app.arguments().mid(1)) {
        const QUrl url(argument);
        if (url.scheme() == Identifiers::urlScheme) urls.append(url);
    }
    if (SingleInstance::forwardToRunningInstance(urls)) return 0;

    // SIGTERM and SIGINT quit through the event loop, so termination runs as on a normal quit.
    UnixSignals::quitOnTermination();

    SingleInstance instance;
    instance.listen();
    UrlSchemeHandler::install();

    AppDelegate delegate;
    QObject::connect(&instance, &SingleInstance::urlsReceived, &delegate, &AppDelegate::openURLs);
    delegate.applicationDidFinishLaunching();
    if (!urls.isEmpty()) delegate.openURLs(urls);
    return app.exec();
}
