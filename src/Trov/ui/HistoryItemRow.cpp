/*
 * Builds a history entry as a widget of its own and turns mouse input into the callbacks it was
 * given. Its contents are fixed at construction from the item, thumbnail and time passed in, so a
 * changed item needs a new row. Pointer events are only reported through onHover; the highlight
 * and menu button change when setHovered is called. Each callback may be left empty.
 */
#include "HistoryItemRow.h"

#include "app/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int glyphSide = 18;

QString glyphName(HistoryItemKind kind)
{
    switch (kind) {
    case HistoryItemKind::text: return QStringLiteral("text.alignleft");
    case HistoryItemKind::image: return QStringLiteral("photo");
    case HistoryItemKind::file: return QStringLiteral("doc");
    }
    return {};
}

} // namespace

// The age is worked out once against the given time and does not advance while the row exists. The
// item is copied into the row, so it does not depend on the caller's object afterwards.
HistoryItemRow::HistoryItemRow(const HistoryItem& item, const QImage& thumbnail, const QDateTime& now,
                               const QString& thisDevice, Actions actions,
                               QWidget* parent)
    : QWidget(parent)
    , m_item(item)
    , m_actions(std::move(actions))
    , m_menuButton(new QToolButton(this))
{
    setToolTip(item.text);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    layout->setSpacing(8);

    auto* glyph = new QLabel(this);
    glyph->setFixedSize(glyphSide, glyphSide);
    glyph->setAlignment(Qt::AlignCenter);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    // Scaling keeps the proportions: a 120 by 80 thumbnail becomes 18 by 12 and is centred in the
    // square label.
    if (!thumbnail.isNull())
        glyph->setPixmap(QPixmap::fromImage(thumbnail.scaled(glyphSide, glyphSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    else
        glyph->setPixmap(Symbols::pixmap(glyphName(item.kind), 14, secondary));
    layout->addWidget(glyph);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(menuTitle(item, 50), this);
    // Clipboard text may contain markup, which a label would otherwise detect and render. The
    // device name in the subtitle gets the same treatment.
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QStringLiteral("title"));
    texts->addWidget(title);
    QString detail = relativeHistoryTime(item.createdAt, now);
    // The device is named only when the item came from another one.
    if (item.sourceDevice != thisDevice) detail += QStringLiteral("   from ") + item.sourceDevice;
    auto* subtitle = new QLabel(detail, this);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    QFont small = subtitle->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    subtitle->setFont(small);
    QPalette subtitlePalette = subtitle->palette();
    subtitlePalette.setColor(QPalette::WindowText, secondary);
    subtitle->setPalette(subtitlePalette);
    texts->addWidget(subtitle);
    // The stretch of 1 gives the spare width to the texts and keeps the button at the right edge.
    layout->addLayout(texts, 1);

    m_menuButton->setText(QStringLiteral("⋯"));
    m_menuButton->setFixedSize(22, 22);
    m_menuButton->setAutoRaise(true);
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    // The style's menu arrow would take room in the 22 pixel button beside the dots.
    m_menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    auto* menu = new QMenu(m_menuButton);
    // The label is chosen from the pin state at construction; the action itself is a toggle either
    // way.
    connect(menu->addAction(item.isPinned ? QStringLiteral("Unpin") : QStringLiteral("Pin")), &QAction::triggered, this,
            [this] { if (m_actions.onTogglePin) m_actions.onTogglePin(); });
    connect(menu->addAction(QStringLiteral("Delete")), &QAction::triggered, this,
            [this] { if (m_actions.onDelete) m_actions.onDelete(); });
    m_menuButton->setMenu(menu);
    QSizePolicy keepSpace = m_menuButton->sizePolicy();
    // The hidden button still occupies its place in the layout, so the texts do not shift when it
    // appears.
    keepSpace.setRetainSizeWhenHidden(true);
    m_menuButton->setSizePolicy(keepSpace);
    m_menuButton->hide();
    layout->addWidget(m_menuButton);
}

void HistoryItemRow::setHovered(bool hovered)
{
    // Keep the menu button while its menu is open.
    if (!hovered && m_menuButton->menu()->isVisible()) return;
    m_menuButton->setVisible(hovered);
    setBackgroundRole(hovered ? QPalette::AlternateBase : QPalette::Window);
    // With filling off, the background role is not painted and the parent shows through.
    setAutoFillBackground(hovered);
}

bool HistoryItemRow::isMenuVisible() const
{
    // Asks whether the button was explicitly hidden, so the answer does not depend on the row's
    // window being on screen. isVisible() would be false for a row whose parent is not shown.
    return !m_menuButton->isHidden();
}

void HistoryItemRow::enterEvent(QEnterEvent* event)
{
    if (m_actions.onHover) m_actions.onHover(true);
    QWidget::enterEvent(event);
}

void HistoryItemRow::leaveEvent(QEvent* event)
{
    if (m_actions.onHover) m_actions.onHover(false);
    QWidget::leaveEvent(event);
}

void HistoryItemRow::mouseReleaseEvent(QMouseEvent* event)
{
    // A press that is dragged off the row and released elsewhere does not select, which lets the
    // user back out of a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_actions.onSelect)
        m_actions.onSelect();
    QWidget::mouseReleaseEvent(event);
}
