/*
 * Runs a QLineEdit under a CaretBlinkLimit and counts its paint events through an event filter, to
 * tell a blinking caret from a resting one, then expects a key press to bring the blinking back.
 */
#include "app/CaretBlinkLimit.h"

#include <QApplication>
#include <QLineEdit>
#include <QtTest>

// A focused text field in an open window: its caret repaints it while the user works and stops
// once the user has left it alone.
class CaretBlinkTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void caretRestsAfterTimeoutAndBlinksAgainOnInput();
};

namespace {

class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void CaretBlinkTest::caretRestsAfterTimeoutAndBlinksAgainOnInput()
{
    // Set before the limit is built: this is the flash time that must be back in force after the
    // key press.
    QApplication::setCursorFlashTime(100);
    CaretBlinkLimit limit(std::chrono::milliseconds(400));
    QLineEdit field;
    PaintCounter counter;
    field.installEventFilter(&counter);
    field.show();
    field.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&field));
    field.setFocus();

    QTRY_VERIFY(counter.paints >= 3);
    QTRY_VERIFY_WITH_TIMEOUT(!limit.isBlinking(), 2000);
    // Lets a repaint still pending when blinking stopped arrive before the counter is reset. The
    // 600 ms that follow would hold six full flash cycles.
    QTest::qWait(100);
    counter.paints = 0;
    QTest::qWait(600);
    QCOMPARE(counter.paints, 0);

    QTest::keyClick(&field, Qt::Key_A);
    QVERIFY(limit.isBlinking());
    QCOMPARE(QApplication::cursorFlashTime(), 100);
    counter.paints = 0;
    QTRY_VERIFY(counter.paints >= 3);
    QCOMPARE(field.text(), QStringLiteral("a"));
}

QTEST_MAIN(CaretBlinkTest)
#include "tst_caretblink.moc"
