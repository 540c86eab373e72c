#pragma once

#include <QToolButton>

// A button that shows or hides a group below it. Screen readers read it as a push button that is
// expandable and either expanded or collapsed, not as a check box.
class DisclosureButton : public QToolButton {
    Q_OBJECT
public:
    explicit DisclosureButton(const QString& text, QWidget* parent = nullptr);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    bool m_expanded = false;
};
