/*
 * Puts the recorder controller's state on a button: a click starts or cancels recording, and
 * refresh() rewrites the text whenever the controller reports a change. A changed hot key in the
 * config goes through the controller first, so the button never reads the config itself.
 */
#include "ShortcutRecorderButton.h"

#include "settings/Config.h"
#include "shortcuts/ShortcutRecorderController.h"

ShortcutRecorderButton::ShortcutRecorderButton(Config& config, HotKeyAction action, QWidget* parent)
    : QPushButton(parent)
    , m_controller(new ShortcutRecorderController(config, action, this))
{
    setFixedWidth(110);
    connect(this, &QPushButton::clicked, this, [this] {
        if (m_controller->isRecording())
            m_controller->cancel();
        else
            m_controller->start();
    });
    connect(m_controller, &ShortcutRecorderController::isRecordingChanged, this, &ShortcutRecorderButton::refresh);
    connect(m_controller, &ShortcutRecorderController::displayTextChanged, this, &ShortcutRecorderButton::refresh);
    connect(&config, &Config::hotKeyDidChange, m_controller, &ShortcutRecorderController::refreshDisplayText);
    refresh();
}

void ShortcutRecorderButton::setRowTitle(const QString& title)
{
    m_rowTitle = title;
    refresh();
}

void ShortcutRecorderButton::refresh()
{
    setText(m_controller->isRecording() ? QStringLiteral("Click to record") : m_controller->displayText());
    // Reads text() back after setText(), so a row titled "Paste" is announced as "Paste: Click to
    // record" while recording.
    if (!m_rowTitle.isEmpty()) setAccessibleName(m_rowTitle + QStringLiteral(": ") + text());
}

void ShortcutRecorderButton::hideEvent(QHideEvent* event)
{
    // A hidden button can't be clicked to cancel, so recording ends here.
    m_controller->cancel();
    QPushButton::hideEvent(event);
}
