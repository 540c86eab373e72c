#pragma once

#include <QFont>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QStyledItemDelegate>

// Paints the rows of the History tab: section headers in the caption style, and items with their
// glyph or thumbnail, title and detail line, highlighted under the pointer. The right end of an
// item row is left free for the "⋯" button the view lays over the hovered row.
class HistoryItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    void setHoveredRow(const QPersistentModelIndex& index) { m_hovered = index; }
    // The part of an item row below its top gap, where the row is drawn.
    static QRect contentRect(const QStyleOptionViewItem& option, const QModelIndex& index);
    // Where the view places the "⋯" button inside an item row.
    static QRect menuButtonRect(const QRect& content);

    static constexpr int menuButtonSide = 22;
    // The palette's placeholder colour, moved towards the text colour until it reads at a
    // contrast of at least 4.5:1 on the window colour (themes often give it less).
    static QColor secondaryColor(const QPalette& palette);
    static double contrast(const QColor& a, const QColor& b);

private:
    QPixmap glyph(const QString& name, const QColor& color) const;

    QPersistentModelIndex m_hovered;
    mutable QHash<QString, QPixmap> m_glyphs;
    // Row heights depend on the font only; the view asks for every row at each layout.
    mutable QFont m_measuredFont;
    mutable int m_headerHeight = 0;
    mutable int m_itemHeight = 0;
};
