// A native Wayland window with the application id given on the command line and one text field.
// Prints "active" when it has the keyboard focus and "text: ..." whenever the field's text changes.
#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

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
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text: %s\n", qPrintable(text));
        std::fflush(stdout);
    });
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) return;
        std::printf("active\n");
        std::fflush(stdout);
    });
    window.resize(320, 80);
    window.show();
    field->setFocus();
    return app.exec();
}
