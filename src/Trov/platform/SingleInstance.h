#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

class QLocalServer;

// One running trov per user. A second start hands its quorrel:// URLs to the running one over
// a local socket in a folder only the user can enter, and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);

    // $XDG_RUNTIME_DIR/trov/instance (else a 0700 folder in /tmp named after the user id).
    static QString socketPath();
    // True when a running instance took the URLs; the caller should exit then.
    static bool forwardToRunningInstance(const QList<QUrl>& urls);
    // Starts answering later starts; false when the socket cannot be created.
    bool listen();

Q_SIGNALS:
    void urlsReceived(const QList<QUrl>& urls);

private:
    void accept();

    QLocalServer* m_server = nullptr;
};

namespace UrlSchemeHandler {
// Installs ~/.local/share/applications/trov-url-handler.desktop for x-scheme-handler/quorrel.
void install();
} // namespace UrlSchemeHandler
