#pragma once

#include "platform/GlobalShortcuts.h"

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QList>

#include <memory>

struct xcb_connection_t;

// Key grabs on the root window through Qt's X connection, reported to the root window even
// while one of our own windows has the focus. Each combination is grabbed with
// every combination of the lock modifiers (Caps Lock, Num Lock) so it works while they are on.
class X11GlobalShortcuts final : public GlobalShortcuts, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit X11GlobalShortcuts(QObject* parent = nullptr);
    ~X11GlobalShortcuts() override;

    bool registerShortcut(quint32 id, HotKeyBinding binding) override;
    void unregisterShortcut(quint32 id) override;
    bool isPressHandlerInstalled() const override { return m_filterInstalled; }

private:
    struct Grab {
        quint8 keyCode = 0;
        quint16 modifiers = 0;
    };

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    QList<quint16> lockVariants(quint16 modifiers) const;
    quint16 numLockMask() const;
    void ungrab(const QList<Grab>& grabs);

    xcb_connection_t* m_connection = nullptr;
    quint32 m_root = 0;
    QHash<quint32, QList<Grab>> m_grabs;
    bool m_filterInstalled = false;
};
