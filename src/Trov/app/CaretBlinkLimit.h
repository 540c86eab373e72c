#pragma once

#include <QObject>
#include <QTimer>

// Text cursors stop blinking after a few seconds without keyboard or mouse input and blink
// again at the next input, as desktop toolkits do: a panel left open with the caret in its
// search field would otherwise repaint twice a second for as long as it stays open.
class CaretBlinkLimit : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultTimeout{5000};

    explicit CaretBlinkLimit(std::chrono::milliseconds timeout = defaultTimeout, QObject* parent = nullptr);
    ~CaretBlinkLimit() override;

    bool isBlinking() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopBlinking();

    QTimer m_timeout;
    // The desktop's flash time, given back at the next input.
    int m_flashTime = 0;
};
