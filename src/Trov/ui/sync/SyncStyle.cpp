/*
 * Creates the labels and dividers the sync views are built from and colours them to suit a light
 * or dark window. color picks the shade from the widget's current palette, setTint and
 * makeDestructive store it in the palette, and the label builders rest on caption.
 */
#include "SyncStyle.h"

#include "ui/HistoryItemDelegate.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace SyncStyle {

namespace {

// Lightness runs from 0 to 255, so a window background in the lower half counts as dark.
bool isDark(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() < 128; }

} // namespace

QColor color(const QWidget* widget, Tint tint)
{
    const bool dark = isDark(widget);
    switch (tint) {
    // Themes that only name the main colours (a KDE colour scheme) leave the placeholder colour at
    // the light default, unreadable on a dark window; this one is moved until it reads.
    case Tint::secondary: return HistoryItemDelegate::secondaryColor(widget->palette());
    // Each status tint has a lighter shade for dark windows and a deeper one for light windows, to
    // keep contrast.
    case Tint::red: return dark ? QColor(0xff, 0x6b, 0x61) : QColor(0xc4, 0x2b, 0x1c);
    case Tint::orange: return dark ? QColor(0xff, 0xb3, 0x40) : QColor(0xb8, 0x5c, 0x00);
    case Tint::green: return dark ? QColor(0x4c, 0xd9, 0x64) : QColor(0x1e, 0x8e, 0x3e);
    }
    return {};
}

// The colour is worked out at the time of the call, so a later palette change needs another call.
void setTint(QLabel* label, Tint tint)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color(label, tint));
    label->setPalette(palette);
}

QLabel* caption(const QString& text, QWidget* parent, Tint tint, bool small)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    // Plain text keeps markup in a message from being interpreted.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    // A 10-point font becomes 8.5 points when small and 9.3 otherwise.
    font.setPointSizeF(font.pointSizeF() * (small ? 0.85 : 0.93));
    label->setFont(font);
    setTint(label, tint);
    return label;
}

QLabel* sectionHeader(const QString& title, QWidget* parent)
{
    auto* label = caption(title.toUpper(), parent);
    QFont font = label->font();
    // The weight is changed on the font read back from the label, which keeps the reduced size set
    // by caption.
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QWidget* settingLabel(const QString& title, const QString& text, QWidget* parent, QLabel** textOut)
{
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    auto* titleLabel = new QLabel(title, box);
    QFont font = titleLabel->font();
    font.setPointSizeF(font.pointSizeF() * 0.93);
    titleLabel->setFont(font);
    auto* textLabel = caption(text, box);
    layout->addWidget(titleLabel);
    layout->addWidget(textLabel);
    // Lets the caller change the text later, as SyncTab does with its sync caption; the label
    // still belongs to the box.
    if (textOut) *textOut = textLabel;
    return box;
}

void makeDestructive(QWidget* button)
{
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, color(button, Tint::red));
    button->setPalette(palette);
}

} // namespace SyncStyle
