#pragma once

#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>

class ClipboardManager;
class HistoryItemRow;
class HistoryStore;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// The searchable history: pinned items on top, then recent ones.
class HistoryTab : public QWidget {
    Q_OBJECT
public:
    HistoryTab(ClipboardManager& manager, std::function<void()> showHistoryMenu, std::function<void()> closePopover,
               QWidget* parent = nullptr);

    QLineEdit* searchField() const { return m_search; }
    QList<HistoryItemRow*> rows() const;
    bool isShowingEmptyText() const;
    QStringList sectionHeaders() const;
    QString shortcutLabel() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuild();
    void refreshShortcutLabel();
    void setHovered(const std::optional<QUuid>& id);

    ClipboardManager& m_manager;
    HistoryStore& m_history;
    std::function<void()> m_showHistoryMenu;
    std::function<void()> m_closePopover;
    QLineEdit* m_search;
    QScrollArea* m_scroll;
    QWidget* m_list;
    QVBoxLayout* m_listLayout;
    QLabel* m_empty;
    QLabel* m_shortcutLabel;
    std::optional<QUuid> m_hoveredID;
    bool m_dirty = true;
};
