#pragma once

#include <QWidget>

#include <functional>

class ClipboardManager;
class HistoryListModel;
class HistoryListView;
class HistoryStore;
class QLabel;
class QLineEdit;

// The searchable history: pinned items on top, then recent ones. It opens with the focus in the
// search field; Down and Up move into the list, Escape clears the search (and, when it is empty,
// is left to the panel, which closes).
class HistoryTab : public QWidget {
    Q_OBJECT
public:
    HistoryTab(ClipboardManager& manager, std::function<void()> showHistoryMenu, std::function<void()> closePanel,
               QWidget* parent = nullptr);

    QLineEdit* searchField() const { return m_search; }
    HistoryListView* list() const { return m_list; }
    HistoryListModel* model() const { return m_model; }
    bool isShowingEmptyText() const;
    QStringList sectionHeaders() const;
    QString shortcutLabel() const;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refreshShortcutLabel();
    void updateEmptyText();
    void typeIntoSearch(const QString& text);

    ClipboardManager& m_manager;
    HistoryStore& m_history;
    std::function<void()> m_showHistoryMenu;
    std::function<void()> m_closePanel;
    HistoryListModel* m_model;
    QLineEdit* m_search;
    HistoryListView* m_list;
    QLabel* m_empty;
    QLabel* m_shortcutLabel;
};
