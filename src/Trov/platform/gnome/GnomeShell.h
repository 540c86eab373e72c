#pragma once

#include "platform/ActiveWindow.h"
#include "platform/ClipboardTransfer.h"
#include "platform/GlobalShortcuts.h"
#include "platform/KeyInjector.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

// Names Trov and its GNOME Shell extension share (packaging/gnome-shell/com.quorrel.TrovShell.xml).
namespace GnomeShellNames {
inline const QString extensionUuid = QStringLiteral("trov@quorrel.com");
inline const QString service = QStringLiteral("com.quorrel.TrovShell");
inline const QString path = QStringLiteral("/com/quorrel/TrovShell");
inline const QString interface = QStringLiteral("com.quorrel.TrovShell");
// Trov's own name: the extension answers its owner only.
inline const QString trov = QStringLiteral("com.quorrel.Trov");
} // namespace GnomeShellNames

// Trov's GNOME Shell extension on the session bus: the clipboard's formats and the focused
// application as it reports them, reads through pipes, Trov's content set, and paste. Main thread.
class GnomeShell final : public ClipboardChannel {
    Q_OBJECT
public:
    // Whether the extension is on `bus` (enabled in the running shell).
    static bool isPresent(const QDBusConnection& bus);
    // Takes Trov's name on `bus` and asks the extension for the current state; null when the
    // extension is not there or the name is taken by another program.
    static std::unique_ptr<GnomeShell> connectTo(const QDBusConnection& bus);
    ~GnomeShell() override;

    QCoro::Task<ClipboardTransfer::Result> read(ClipboardPurpose purpose, QStringList imageTypes) override;
    bool isConnected() const { return m_present; }
    // The focused window's application id, as the extension last reported it.
    std::optional<QString> focusedApplication() const;
    // Ctrl+V, once the content set before is on the clipboard and the focus has left Trov.
    void paste();
    // Has the shell bind `accelerator` ("<Shift><Super>v") under `id`; false when it refuses.
    bool bindShortcut(quint32 id, const QString& accelerator);
    void unbindShortcut(quint32 id);
    // ended() comes when the extension goes away (disabled, or the shell ended); the shell lets
    // Trov's shortcuts go with it. returned() comes when it is back: Trov follows the clipboard
    // again, and the shortcuts are bound again.

Q_SIGNALS:
    void returned();
    void shortcutPressed(quint32 id);

protected:
    void offer(std::shared_ptr<const ClipboardTransfer::Offer> content) override;

private Q_SLOTS:
    void clipboardChanged(const QStringList& mimeTypes, bool own);
    void focusChanged(const QString& applicationId);
    void shortcutActivated(uint id) { Q_EMIT shortcutPressed(id); }

private:
    explicit GnomeShell(const QDBusConnection& bus);
    bool fetchState();
    QDBusMessage call(const QString& method) const;

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_watcher = nullptr;
    bool m_present = false;
    QList<QByteArray> m_offered;
    QString m_focused;
    // Rises with every change of the clipboard, so a read can tell that it was overtaken.
    quint64 m_generation = 0;
};

// Trov's shortcuts, bound by the shell at the extension's request (Wayland lets no client grab
// keys).
class GnomeShortcuts final : public GlobalShortcuts {
    Q_OBJECT
public:
    explicit GnomeShortcuts(GnomeShell& shell, QObject* parent = nullptr);
    bool registerShortcut(quint32 id, HotKeyBinding binding) override;
    void unregisterShortcut(quint32 id) override;
    bool isPressHandlerInstalled() const override { return !m_bound.isEmpty(); }

    // The shell's form of a binding, e.g. "<Shift><Super>v"; empty for a key without a name.
    static QString accelerator(HotKeyBinding binding);

private:
    GnomeShell& m_shell;
    QHash<quint32, QString> m_bound;
};

class GnomeActiveWindow final : public ActiveWindow {
public:
    explicit GnomeActiveWindow(const GnomeShell& shell)
        : m_shell(shell)
    {
    }
    std::optional<QString> applicationId() const override { return m_shell.focusedApplication(); }

private:
    const GnomeShell& m_shell;
};

// Ctrl+V through the extension's virtual keyboard; the extension waits for the user to let go of
// held modifiers and for the focus to leave Trov's paste menu.
class GnomeKeyInjector final : public QObject, public KeyInjector {
    Q_OBJECT
public:
    explicit GnomeKeyInjector(GnomeShell& shell, QObject* parent = nullptr)
        : QObject(parent)
        , m_shell(shell)
    {
    }
    bool isTrusted() const override { return m_shell.isConnected(); }
    QString untrustedMessage() const override;
    void sendPaste() override { m_shell.paste(); }

private:
    GnomeShell& m_shell;
};
