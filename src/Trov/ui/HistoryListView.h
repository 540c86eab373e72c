#pragma once

#include "QuorrelCore/HistoryItem.h"

#include <QListView>
#include <QPersistentModelIndex>

class HistoryItemDelegate;
class HistoryListModel;
class QAction;
class QKeyEvent;
class QMenu;
class QToolButton;

// The History tab's list: painted rows, a click copies the item, and one "⋯" button with the
// Pin/Unpin and Delete menu laid over the row under the pointer. From the keyboard, the arrow
// keys move the current row (headers skipped), Return copies it, the Menu key or Shift+F10 opens
// its menu, Delete removes it, Ctrl+P pins or unpins it, and other typing goes to the search.
class HistoryListView : public QListView {
    Q_OBJECT
public:
    HistoryListView(HistoryListModel* model, QWidget* parent = nullptr);

    HistoryListModel* historyModel() const { return m_model; }
    // True when the "⋯" button shows on this row.
    bool isMenuVisible(const QModelIndex& index) const;
    QMenu* rowMenu() const { return m_menu; }
    QToolButton* menuButton() const { return m_menuButton; }
    // A key that types text rather than a shortcut or a movement.
    static bool typesText(const QKeyEvent* event);
    // Moves the current row by `direction` item rows (from outside the list when none is current).
    void stepCurrent(int direction);

Q_SIGNALS:
    void itemSelected(const HistoryItem& item);
    void togglePinRequested(const QUuid& id);
    void deleteRequested(const QUuid& id);
    // Printable keys typed while the list has the focus, for the search field.
    void typed(const QString& text);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void setHovered(const QModelIndex& index);
    void hoverUnderPointer();
    void openRowMenu(const QModelIndex& index);
    void keepCurrentOnItem();
    void placeMenuButton();

    HistoryListModel* m_model;
    HistoryItemDelegate* m_delegate;
    QToolButton* m_menuButton;
    QMenu* m_menu;
    QAction* m_pinAction;
    QPersistentModelIndex m_hovered;
};
