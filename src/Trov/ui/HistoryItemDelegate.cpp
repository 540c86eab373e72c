/*
 * Draws and measures history rows from the model's roles, with no widget per row. sizeHint and
 * paint share the font and margin rules, so the height reserved for an item matches what is drawn
 * in it. The static geometry helpers are also used by the view, which keeps its overlaid button in
 * line with the space paint leaves free. Colours come from the option's palette, and glyph pixmaps
 * and font measurements are kept between calls.
 */
#include "HistoryItemDelegate.h"

#include "app/Symbols.h"
#include "ui/HistoryListModel.h"

#include <QApplication>
#include <QPainter>

#include <cmath>

namespace {

constexpr int horizontalMargin = 4;
constexpr int verticalMargin = 2;
constexpr int spacing = 8;
constexpr int lineSpacing = 2;
constexpr int glyphSymbolSide = 14;

QString glyphName(HistoryItemKind kind)
{
    switch (kind) {
    case HistoryItemKind::text: return QStringLiteral("text.alignleft");
    case HistoryItemKind::image: return QStringLiteral("photo");
    case HistoryItemKind::file: return QStringLiteral("doc");
    }
    // Reached only by a value outside the three kinds above.
    return {};
}

QFont detailFont(QFont font)
{
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

// The two text lines and the button compete for the height: with texts of 30 pixels the row is 30
// + 2 * 2 = 34, while with texts of 18 the 22 pixel button wins and the row is 26. A change to the
// text layout in paint must be made here too.
int itemContentHeight(const QFont& font)
{
    const int texts = QFontMetrics(font).height() + lineSpacing + QFontMetrics(detailFont(font)).height();
    return qMax(texts, HistoryItemDelegate::menuButtonSide) + 2 * verticalMargin;
}

} // namespace

// The contrast ratio runs from 1 for equal luminances to 21 for black on white, (1 + 0.05) / (0 +
// 0.05). Taking the lighter colour as numerator makes the order of the arguments irrelevant. Alpha
// is ignored, so a translucent colour has to be blended with its background first.
double HistoryItemDelegate::contrast(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& color) {
        // Undoes the sRGB transfer curve, since luminance is a weighted sum of linear light and
        // not of the stored channel values.
        const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

QColor HistoryItemDelegate::secondaryColor(const QPalette& palette)
{
    const QColor window = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    // The placeholder colour is often the text colour at half opacity: see it over the window.
    const QColor placeholder = palette.color(QPalette::PlaceholderText);
    const double alpha = placeholder.alphaF();
    QColor base = QColor::fromRgbF(placeholder.redF() * alpha + window.redF() * (1 - alpha),
                                   placeholder.greenF() * alpha + window.greenF() * (1 - alpha),
                                   placeholder.blueF() * alpha + window.blueF() * (1 - alpha));
    // The first try is the blended placeholder itself, so a theme with enough contrast keeps its
    // colour. For black text and a half-opaque black placeholder on white, the grey goes from 0.5
    // (about 4.0:1) through 0.475 (about 4.3:1) to 0.45 (about 4.8:1), which is returned.
    for (double toText = 0; toText <= 1.0; toText += 0.05) {
        const QColor mixed = QColor::fromRgbF(base.redF() + (text.redF() - base.redF()) * toText,
                                              base.greenF() + (text.greenF() - base.greenF()) * toText,
                                              base.blueF() + (text.blueF() - base.blueF()) * toText);
        if (contrast(mixed, window) >= 4.5) return mixed;
    }
    // When no blend reaches the ratio, the text colour is the best this palette offers, even if it
    // falls short too.
    return text;
}

QRect HistoryItemDelegate::contentRect(const QStyleOptionViewItem& option, const QModelIndex& index)
{
    return option.rect.adjusted(0, index.data(HistoryListModel::TopGapRole).toInt(), 0, 0);
}

// QRect's right() is the last pixel inside, hence the + 1. For a content rectangle covering x from
// 0 to 299, the button starts at 299 - 4 - 22 + 1 = 274 and ends at 295, leaving the 4 pixel
// margin.
QRect HistoryItemDelegate::menuButtonRect(const QRect& content)
{
    return QRect(content.right() - horizontalMargin - menuButtonSide + 1,
                 content.top() + (content.height() - menuButtonSide) / 2, menuButtonSide, menuButtonSide);
}

QSize HistoryItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // A height of 0 means nothing has been measured yet. The font is compared on each call, so a
    // font change replaces both heights together.
    if (m_itemHeight == 0 || option.font != m_measuredFont) {
        m_measuredFont = option.font;
        m_headerHeight = QFontMetrics(option.font).height();
        m_itemHeight = itemContentHeight(option.font);
    }
    // The gap differs from row to row, so it is added outside the cached heights.
    const int gap = index.data(HistoryListModel::TopGapRole).toInt();
    const int height = index.data(HistoryListModel::IsHeaderRole).toBool() ? m_headerHeight : m_itemHeight;
    // Before the view has a width, 1 stands in so that the size does not come out empty.
    return QSize(option.rect.width() > 0 ? option.rect.width() : 1, gap + height);
}

QPixmap HistoryItemDelegate::glyph(const QString& name, const QColor& color) const
{
    // The colour with its alpha is part of the key, so a palette change makes new glyphs instead
    // of reusing ones in the old tint.
    const QString key = name + color.name(QColor::HexArgb);
    auto found = m_glyphs.constFind(key);
    if (found != m_glyphs.cend()) return *found;
    return *m_glyphs.insert(key, Symbols::pixmap(name, glyphSymbolSide, color));
}

void HistoryItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect content = contentRect(option, index);
    // Header rows are not enabled items, but their text is no disabled control's.
    QPalette palette = option.palette;
    palette.setCurrentColorGroup(option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive);
    const QColor secondary = secondaryColor(palette);
    painter->save();
    // Headers take this early exit, which needs its own restore to balance the save above.
    if (index.data(HistoryListModel::IsHeaderRole).toBool()) {
        painter->setFont(option.font);
        painter->setPen(secondary);
        painter->drawText(content, Qt::AlignLeft | Qt::AlignVCenter, index.data(Qt::DisplayRole).toString());
        painter->restore();
        return;
    }

    // The keyboard's focus row gets the same highlight as the hovered one, so both can be lit at
    // once. The content rectangle excludes the top gap, which stays unpainted.
    if ((m_hovered.isValid() && m_hovered == index) || (option.state & QStyle::State_HasFocus))
        painter->fillRect(content, palette.color(QPalette::AlternateBase));

    const QRect inner = content.adjusted(horizontalMargin, verticalMargin, -horizontalMargin, -verticalMargin);
    const QRect glyphRect(inner.left(), inner.top() + (inner.height() - HistoryListModel::glyphSide) / 2,
                          HistoryListModel::glyphSide, HistoryListModel::glyphSide);
    // Asking for the decoration may start a thumbnail's decoding. Until that is finished, and for
    // items that are not images, the result is null and the kind's glyph is drawn instead.
    QPixmap picture = index.data(Qt::DecorationRole).value<QPixmap>();
    if (picture.isNull())
        picture = glyph(glyphName(index.data(HistoryListModel::ItemRole).value<HistoryItem>().kind), secondary);
    // The target is laid out in logical pixels while the source rectangle is in the pixmap's own
    // pixels. A 36 pixel pixmap with a device pixel ratio of 2 thus takes 18 units on screen and
    // stays sharp.
    const QSizeF pictureSize = picture.deviceIndependentSize();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawPixmap(QRectF(glyphRect.left() + (glyphRect.width() - pictureSize.width()) / 2,
                               glyphRect.top() + (glyphRect.height() - pictureSize.height()) / 2, pictureSize.width(),
                               pictureSize.height()),
                        picture, QRectF(picture.rect()));

    const int textLeft = glyphRect.right() + 1 + spacing;
    // Reserves the button's width on every item row, hovered or not, so the title does not change
    // its elision as the pointer passes.
    const int textRight = inner.right() - menuButtonSide - spacing;
    const QFont small = detailFont(option.font);
    const QFontMetrics titleMetrics(option.font);
    const QFontMetrics detailMetrics(small);
    // The two lines are centred as one block, which matters when the button and not the text
    // decides the row's height.
    const int textHeight = titleMetrics.height() + lineSpacing + detailMetrics.height();
    const int titleTop = inner.top() + (inner.height() - textHeight) / 2;
    const QRect titleRect(textLeft, titleTop, textRight - textLeft + 1, titleMetrics.height());
    const QRect detailRect(textLeft, titleRect.bottom() + 1 + lineSpacing, titleRect.width(), detailMetrics.height());

    painter->setFont(option.font);
    painter->setPen(palette.color(QPalette::WindowText));
    painter->drawText(
        titleRect, Qt::AlignLeft | Qt::AlignVCenter,
        titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, titleRect.width()));
    painter->setFont(small);
    painter->setPen(secondary);
    painter->drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter,
                      detailMetrics.elidedText(index.data(HistoryListModel::DetailRole).toString(), Qt::ElideRight,
                                               detailRect.width()));
    painter->restore();
}
