// A native Wayland window with the application id given on the command line and one text field.
// Prints "active" when it has the keyboard focus and "text: ..." whenever the field's text changes.
// TYPE VALUE pairs after the application id are copied when the window first gets the focus (which
// prints "copied" instead), or TROV_WINDOW_COPY_DELAY_MS after it, once the window is drawn and idle.
// Lines on its input act on the clipboard, as the window's own copy and paste would:
//   copy<TAB>TYPE<TAB>VALUE[<TAB>TYPE<TAB>VALUE...]  puts these formats on it at the next key press
//                                                     (which it takes), then prints "copied"
//   read                                              prints "clipboard: " and its text
// The copy waits for a key as a user's Ctrl+C would: Mutter takes a copy only with an input event
// newer than the last copy's.
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <utility>
#include <unistd.h>

namespace {

void say(const QByteArray& line)
{
    std::printf("%s\n", line.constData());
    std::fflush(stdout);
}

// What the next key press puts on the clipboard.
QMimeData* pendingCopy = nullptr;

void command(const QByteArray& line)
{
    const QList<QByteArray> words = line.split('\t');
    if (words.first() == "read") {
        say("clipboard: " + QGuiApplication::clipboard()->text().toUtf8());
    } else if (words.first() == "copy") {
        delete pendingCopy;
        pendingCopy = new QMimeData;
        for (qsizetype i = 1; i + 1 < words.size(); i += 2)
            pendingCopy->setData(QString::fromUtf8(words[i]), words[i + 1]);
    }
}

// Takes the key chord that copies, from its first press to the release of Ctrl.
class CopyOnKey : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return QObject::eventFilter(watched, event);
        if (pendingCopy && event->type() == QEvent::KeyPress) {
            QGuiApplication::clipboard()->setMimeData(std::exchange(pendingCopy, nullptr));
            m_inChord = true;
            say("copied");
        }
        if (!m_inChord) return QObject::eventFilter(watched, event);
        if (event->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Control)
            m_inChord = false;
        return true;
    }

private:
    bool m_inChord = false;
};

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "wayland");
    QApplication app(argc, argv);
    if (argc > 1) QGuiApplication::setDesktopFileName(QString::fromLocal8Bit(argv[1]));
    QWidget window;
    auto* field = new QLineEdit(&window);
    field->setAccessibleName(QStringLiteral("Text"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(field);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) { say("text: " + text.toUtf8()); });
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!pendingCopy) pendingCopy = new QMimeData;
        pendingCopy->setData(QString::fromLocal8Bit(argv[i]), QByteArray(argv[i + 1]));
    }
    const bool copyAtFocus = pendingCopy != nullptr;
    const int copyDelayMs = qEnvironmentVariableIntValue("TROV_WINDOW_COPY_DELAY_MS");
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, [copyAtFocus, copyDelayMs](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) return;
        if (!copyAtFocus || !pendingCopy) return say("active");
        // The copy carries the focus's input serial, which stays the newest while nothing else happens.
        QTimer::singleShot(copyDelayMs, [] {
            if (!pendingCopy) return;
            QGuiApplication::clipboard()->setMimeData(std::exchange(pendingCopy, nullptr));
            say("copied");
        });
    });
    CopyOnKey copyOnKey;
    app.installEventFilter(&copyOnKey);
    QByteArray input;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&input, &commands] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            commands.setEnabled(false);
            return;
        }
        input.append(buffer, got);
        for (qsizetype end = input.indexOf('\n'); end >= 0; end = input.indexOf('\n')) {
            command(input.left(end));
            input.remove(0, end + 1);
        }
    });
    window.resize(320, 80);
    window.show();
    field->setFocus();
    return app.exec();
}
