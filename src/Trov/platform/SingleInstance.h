#pragma once

#include <QObject>
#include <QStringList>

class QLocalServer;

// One running trov per user. A second start hands its command line (quorrel:// URLs and
// actions such as --paste-menu) to the running one over a local socket in a folder only the
// user can enter, and exits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);

    // $XDG_RUNTIME_DIR/trov/instance (else a 0700 folder in /tmp named after the user id).
    static QString socketPath();
    // True when a running instance took the arguments (the program name left out); the caller
    // should exit then. Arguments holding a line break are not sent.
    static bool forwardToRunningInstance(const QStringList& arguments);
    // Starts answering later starts; false when the socket cannot be created.
    bool listen();

Q_SIGNALS:
    // The arguments of a later start, in their order; never empty.
    void argumentsReceived(const QStringList& arguments);

private:
    void accept();

    QLocalServer* m_server = nullptr;
};

namespace UrlSchemeHandler {
// Installs ~/.local/share/applications/trov-url-handler.desktop for x-scheme-handler/quorrel.
void install();
} // namespace UrlSchemeHandler
