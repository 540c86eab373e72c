/*
 * Switches the application-wide cursor flash time between the desktop's value and 0, which Qt
 * takes as no blinking. An event filter on the application restarts a single-shot timer at key,
 * mouse button, wheel and input method events, and its expiry sets 0.
 */
#include "CaretBlinkLimit.h"

#include <QApplication>
#include <QEvent>

CaretBlinkLimit::CaretBlinkLimit(std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent)
    , m_flashTime(QApplication::cursorFlashTime())
{
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(timeout);
    connect(&m_timeout, &QTimer::timeout, this, &CaretBlinkLimit::stopBlinking);
    qApp->installEventFilter(this);
    m_timeout.start();
}

CaretBlinkLimit::~CaretBlinkLimit()
{
    if (!isBlinking()) QApplication::setCursorFlashTime(m_flashTime);
}

bool CaretBlinkLimit::isBlinking() const { return QApplication::cursorFlashTime() != 0; }

void CaretBlinkLimit::stopBlinking()
{
    // Without this test a second call would save 0 as the desktop's value, and blinking could not
    // be restored.
    if (!isBlinking()) return;
    m_flashTime = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
}

bool CaretBlinkLimit::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
    case QEvent::Wheel:
        if (!isBlinking()) QApplication::setCursorFlashTime(m_flashTime);
        m_timeout.start();
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}
