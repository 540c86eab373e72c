/*
 * Keeps a symbol, an optional tint and an opacity, and turns them into the tray icon through
 * render(), which the state changes end in. A flash takes over symbol and tint until its timer
 * runs out, and outside changes to either are refused meanwhile. The pulse animation only moves
 * the opacity, so it can run alone or as part of a flash.
 */
#include "StatusItem.h"

#include "settings/Config.h"
#include "app/Symbols.h"

#include <QGuiApplication>
#include <QPalette>
#include <QTimer>
#include <QVariantAnimation>

namespace {

constexpr int iconSide = 22;
// The pulse's opacity is drawn in twentieths.
constexpr int opacitySteps = 20;

} // namespace

StatusItem::StatusItem(const Config& config, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_tray(new QSystemTrayIcon(this))
    , m_flashRevert(new QTimer(this))
    , m_pulse(new QVariantAnimation(this))
    , m_symbol(config.statusIconName())
{
    m_tray->setToolTip(QStringLiteral("Trov"));
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) Q_EMIT clicked();
    });

    m_flashRevert->setSingleShot(true);
    m_flashRevert->setInterval(flashDurationMs);
    // The tint stays as the flash left it. m_flashing is cleared before flashEnded(), so a slot
    // can call updateConnectionIndicator() and have it take effect.
    connect(m_flashRevert, &QTimer::timeout, this, [this] {
        m_symbol = m_config.statusIconName();
        m_flashing = false;
        render();
        Q_EMIT flashEnded();
    });

    // 1.0 → 0.25 in 0.25 s and back, twice.
    m_pulse->setDuration(500);
    m_pulse->setKeyValueAt(0.0, 1.0);
    m_pulse->setKeyValueAt(0.5, 0.25);
    m_pulse->setKeyValueAt(1.0, 1.0);
    m_pulse->setLoopCount(2);
    connect(m_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_opacity = value.toReal();
        render();
    });
    connect(m_pulse, &QVariantAnimation::finished, this, [this] {
        m_opacity = 1.0;
        render();
    });
    render();
}

bool StatusItem::isAnimating() const
{
    // Both are asked because a pulse can run without a flash, and a flash outlasts its pulse.
    return m_flashRevert->isActive() || m_pulse->state() != QAbstractAnimation::Stopped;
}

void StatusItem::show() { m_tray->show(); }
bool StatusItem::isVisible() const { return m_tray->isVisible(); }
QRect StatusItem::geometry() const { return m_tray->geometry(); }

void StatusItem::render()
{
    const QColor color = m_tint.value_or(QGuiApplication::palette().color(QPalette::WindowText));
    // A pulse moves the opacity on every frame. The tray caches each icon it is given by the
    // icon's identity, so a new icon per frame filled Qt's pixmap cache (10 MiB) over the first
    // hundred flashes: the same few icons are handed out again instead, and an unchanged look is
    // not handed out at all.
    const int step = qRound(m_opacity * opacitySteps);
    // The key holds all that affects the drawing. Opacity 0.62 gives step 12 and is drawn as 0.6;
    // a pulse between 0.25 and 1.0 stays within steps 5 to 20, so at most 16 icons per symbol and
    // colour.
    const QString look = m_symbol + u'|' + color.name(QColor::HexArgb) + u'|' + QString::number(step);
    if (look == m_shown) return;
    auto icon = m_icons.constFind(look);
    if (icon == m_icons.cend())
        icon = m_icons.insert(look, QIcon(Symbols::pixmap(m_symbol, iconSide, color, qreal(step) / opacitySteps)));
    m_shown = look;
    m_tray->setIcon(*icon);
}

void StatusItem::setSymbol(const QString& name)
{
    // The name is not kept for later: when the flash ends, the symbol is read from the
    // configuration again.
    if (m_flashing) return;
    m_symbol = name;
    render();
}

void StatusItem::flash(ClipboardEventKind kind)
{
    switch (kind) {
    case ClipboardEventKind::sent:
        m_symbol = QStringLiteral("arrow.up.doc.on.clipboard");
        m_tint = Symbols::systemBlue;
        break;
    case ClipboardEventKind::received:
        m_symbol = QStringLiteral("doc.on.clipboard.fill");
        m_tint = Symbols::systemGreen;
        break;
    case ClipboardEventKind::otp:
        m_symbol = QStringLiteral("key.fill");
        m_tint = Symbols::systemOrange;
        break;
    }
    m_flashing = true;
    startPulse();
    // Starting a running timer restarts it: a second flash after 1000 ms ends 2600 ms after the
    // first began. The pulse takes 1000 ms of the 1600, so the symbol then stands still.
    m_flashRevert->start();
}

void StatusItem::pulse() { startPulse(); }

void StatusItem::startPulse()
{
    // start() does nothing on a running animation, so it is stopped first to begin again from full
    // opacity.
    m_pulse->stop();
    m_pulse->start();
    // Shows a new symbol or tint at once, even if the start changed no opacity value.
    render();
}

void StatusItem::updateConnectionIndicator(bool connected, bool syncEnabled)
{
    if (m_flashing) return;
    if (syncEnabled)
        m_tint = connected ? Symbols::systemGreen : Symbols::systemRed;
    else
        m_tint.reset();
    render();
}
