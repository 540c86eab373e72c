#pragma once

#include "QuorrelCore/HotKeyAction.h"

#include <QPushButton>

class ShortcutRecorderController;

// Shows an action's shortcut; a click starts (or cancels) recording a new one.
class Config;
class ShortcutRecorderButton : public QPushButton {
    Q_OBJECT
public:
    explicit ShortcutRecorderButton(Config& config, HotKeyAction action, QWidget* parent = nullptr);

    ShortcutRecorderController& controller() const { return *m_controller; }
    // The title of the row the button records for: part of its accessible name, since every
    // unbound button shows the same "Record…".
    void setRowTitle(const QString& title);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();

    ShortcutRecorderController* m_controller;
    QString m_rowTitle;
};
