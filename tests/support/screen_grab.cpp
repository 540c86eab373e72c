// Saves what the X display shows as a PNG: the whole screen, or the rectangle X Y W H (screen
// pixels, as AT-SPI reports a window's extents). Prints one JSON line: the picture's mean
// luminance (0 to 255), so that a script can tell a light window from a dark one, and the
// contrast ratio (1 to 21) of the colour that differs most from the background (the most
// frequent colour), so that it can tell readable text from text that fades into its window.
// Usage: screen_grab OUT.png [X Y W H]
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cmath>
#include <cstdio>

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() != 1 && arguments.size() != 5) {
        std::fputs("usage: screen_grab OUT.png [X Y W H]\n", stderr);
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1;
    QRect area(QPoint(0, 0), screen->size());
    if (arguments.size() == 5)
        area =
            QRect(arguments.at(1).toInt(), arguments.at(2).toInt(), arguments.at(3).toInt(), arguments.at(4).toInt());
    const QImage image = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    if (image.isNull() || !image.save(arguments.first(), "PNG")) return 1;
    double sum = 0;
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            sum += qGray(line[x]);
            ++counts[line[x]];
        }
    }
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    // Relative luminance and contrast ratio as WCAG defines them.
    const auto luminance = [](QRgb rgb) {
        const auto channel = [](int value) {
            const double c = value / 255.0;
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
    };
    const double backgroundLuminance = luminance(background);
    double contrast = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double other = luminance(it.key());
        contrast = std::max(
            contrast, (std::max(other, backgroundLuminance) + 0.05) / (std::min(other, backgroundLuminance) + 0.05));
    }
    std::printf("{\"luminance\": %.1f, \"contrast\": %.2f}\n", sum / (double(image.width()) * image.height()),
                contrast);
    return 0;
}
