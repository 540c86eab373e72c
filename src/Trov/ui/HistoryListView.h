#pragma once

#include "QuorrelCore/HistoryItem.h"

#include <QListView>
#include <QPersistentModelIndex>

class HistoryItemDelegate;
class HistoryListModel;
class QAction;
class QMenu;
class QToolButton;

// The History tab's list: painted rows, a click copies the item, and one "⋯" button with the
// Pin/Unpin and Delete menu laid over the row under the pointer.
class HistoryListView : public QListView {
    Q_OBJECT
public:
    HistoryListView(HistoryListModel* model, QWidget* parent = nullptr);

    HistoryListModel* historyModel() const { return m_model; }
    // True when the "⋯" button shows on this row.
    bool isMenuVisible(const QModelIndex& index) const;
    QMenu* rowMenu() const { return m_menu; }
    QToolButton* menuButton() const { return m_menuButton; }

Q_SIGNALS:
    void itemSelected(const HistoryItem& item);
    void togglePinRequested(const QUuid& id);
    void deleteRequested(const QUuid& id);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void setHovered(const QModelIndex& index);
    void hoverUnderPointer();
    void placeMenuButton();

    HistoryListModel* m_model;
    HistoryItemDelegate* m_delegate;
    QToolButton* m_menuButton;
    QMenu* m_menu;
    QAction* m_pinAction;
    QPersistentModelIndex m_hovered;
};
