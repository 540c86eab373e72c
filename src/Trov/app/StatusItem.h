#pragma once

#include "QuorrelCore/ClipboardEvent.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <optional>

class QTimer;
class QVariantAnimation;

// The tray icon: the configured symbol tinted by the connection state, flashes for sync
// events and a pulse for feedback.
class Config;

class StatusItem : public QObject {
    Q_OBJECT
public:
    explicit StatusItem(const Config& config, QObject* parent = nullptr);

    void show();
    bool isVisible() const;
    QRect geometry() const;

    // The configured symbol, kept with the current tint.
    void setSymbol(const QString& name);
    void flash(ClipboardEventKind kind);
    void pulse();
    // Green when connected, red when not, no tint when sync is off; ignored during a flash.
    void updateConnectionIndicator(bool connected, bool syncEnabled);

    bool isFlashing() const { return m_flashing; }
    // A flash or a pulse is under way (a timer is running).
    bool isAnimating() const;
    QString symbol() const { return m_symbol; }
    // What the tray shows now.
    QIcon icon() const { return m_tray->icon(); }
    std::optional<QColor> tint() const { return m_tint; }

    static constexpr int flashDurationMs = 1600;

Q_SIGNALS:
    void clicked();
    // After the flash has ended and the configured symbol is back.
    void flashEnded();

private:
    const Config& m_config;
    void render();
    void startPulse();

    QSystemTrayIcon* m_tray;
    QTimer* m_flashRevert;
    QVariantAnimation* m_pulse;
    QString m_symbol;
    std::optional<QColor> m_tint;
    qreal m_opacity = 1.0;
    bool m_flashing = false;
    // Each look the icon has taken (symbol, colour, opacity step), and the one shown.
    QHash<QString, QIcon> m_icons;
    QString m_shown;
};
