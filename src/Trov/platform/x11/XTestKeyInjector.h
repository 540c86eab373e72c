#pragma once

#include "platform/KeyInjector.h"

#include <QObject>

struct xcb_connection_t;

// Ctrl+V through the XTEST extension; "trusted" means the X server offers XTEST.
class XTestKeyInjector final : public QObject, public KeyInjector {
    Q_OBJECT
public:
    explicit XTestKeyInjector(QObject* parent = nullptr);

    bool isTrusted() const override { return m_hasXTest; }
    void sendPaste() override;

private:
    bool modifiersHeld() const;
    void postCtrlV();

    xcb_connection_t* m_connection = nullptr;
    bool m_hasXTest = false;
    int m_waitedTicks = 0;
};
