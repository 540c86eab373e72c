#pragma once

#include "QuorrelCore/HistoryItem.h"

#include <QImage>
#include <QWidget>

#include <functional>

class QToolButton;

// One row of the History tab: glyph or thumbnail, title, age and source device; the "⋯" menu
// with Pin/Unpin and Delete shows only under the pointer.
class HistoryItemRow : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onSelect;
        std::function<void()> onTogglePin;
        std::function<void()> onDelete;
        std::function<void(bool)> onHover;
    };

    HistoryItemRow(const HistoryItem& item, const QImage& thumbnail, const QDateTime& now, const QString& thisDevice,
                   Actions actions,
                   QWidget* parent = nullptr);

    const HistoryItem& item() const { return m_item; }
    void setHovered(bool hovered);
    bool isMenuVisible() const;
    QToolButton* menuButton() const { return m_menuButton; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    HistoryItem m_item;
    Actions m_actions;
    QToolButton* m_menuButton;
};
