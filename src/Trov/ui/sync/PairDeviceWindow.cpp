/*
 * Turns a pairing link into a picture another device can scan and text the user can copy. The
 * window's constructor passes a versioned link to qrCodeImage, which yields a one-bit image, and
 * hands that to QRCodeWidget, which scales it when painting. A link without a version, or one that
 * cannot be encoded, leads to a hint instead. The Copy button leads to copyLink, which puts the
 * same link on the clipboard with markers that it is secret.
 */
#include "PairDeviceWindow.h"

#include "platform/Clipboard.h"
#include "ui/sync/SyncStyle.h"

#include <QFontDatabase>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <qrencode.h>

#include <memory>

QImage qrCodeImage(const QString& text)
{
    // The length is passed along with the bytes, and version 0 lets libqrencode choose a symbol
    // size that fits them.
    const QByteArray bytes = text.toUtf8();
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    // A null image tells the window's constructor to show the hint.
    if (!code) return {};
    constexpr int quiet = 4;
    const int modules = code->width;
    // The margin is added on both sides: 37 modules give an image 45 pixels wide.
    QImage image(modules + 2 * quiet, modules + 2 * quiet, QImage::Format_Mono);
    image.setColor(0, qRgb(255, 255, 255));
    image.setColor(1, qRgb(0, 0, 0));
    image.fill(0);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // libqrencode keeps the module's colour in the lowest bit of each byte; the higher
            // bits describe the module's role and must be masked off.
            if (code->data[y * modules + x] & 1) image.setPixel(x + quiet, y + quiet, 1);
        }
    }
    return image;
}

QRCodeWidget::QRCodeWidget(QImage code, QWidget* parent)
    : QWidget(parent)
    , m_code(std::move(code))
{
    setFixedSize(200, 200);
}

void QRCodeWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Work in device pixels so every module covers the same whole number of them.
    const qreal ratio = devicePixelRatioF();
    painter.scale(1 / ratio, 1 / ratio);
    const int side = int(std::min(width(), height()) * ratio);
    // Whole-number division, with the rest shared out as margin. At ratio 1.5 the side is 300, so
    // a 45-pixel code gets modules of 6, is 270 wide and starts at 15. The image must not be null,
    // as its width divides here.
    const int module = std::max(1, side / m_code.width());
    const int drawn = module * m_code.width();
    const int left = int((width() * ratio - drawn) / 2);
    const int top = int((height() * ratio - drawn) / 2);
    painter.fillRect(QRect(left, top, drawn, drawn), Qt::white);
    for (int y = 0; y < m_code.height(); ++y) {
        for (int x = 0; x < m_code.width(); ++x) {
            if (m_code.pixelIndex(x, y))
                painter.fillRect(QRect(left + x * module, top + y * module, module, module), Qt::black);
        }
    }
}

PairDeviceWindow::PairDeviceWindow(const QString& link, Clipboard& clipboard, QWidget* parent)
    : HiddenWindowRelease(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint)
    , m_link(link)
    , m_clipboard(clipboard)
{
    setWindowTitle(QStringLiteral("Pair Device"));
    setFixedSize(windowSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);
    layout->setAlignment(Qt::AlignHCenter);

    auto* title = new QLabel(QStringLiteral("Scan to share the sync key"), this);
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    layout->addWidget(title, 0, Qt::AlignHCenter);

    // A null image, from either cause, selects the hint below; codeWidget() and copyButton() then
    // return null.
    const QImage code = link.contains(QStringLiteral("v=2")) ? qrCodeImage(link) : QImage();
    if (!code.isNull()) {
        m_code = new QRCodeWidget(code, this);
        m_code->setAccessibleName(QStringLiteral("QR code of the pairing link"));
        layout->addWidget(m_code, 0, Qt::AlignHCenter);
        auto* text = new QPlainTextEdit(link, this);
        text->setReadOnly(true);
        text->setTabChangesFocus(true);
        text->setWordWrapMode(QTextOption::WrapAnywhere);
        text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        text->setFrameShape(QFrame::NoFrame);
        text->setAccessibleName(QStringLiteral("Pairing link"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(font().pointSizeF() * 0.8);
        text->setFont(mono);
        QPalette shaded = text->palette();
        QColor gray = shaded.color(QPalette::WindowText);
        gray.setAlphaF(0.1);
        shaded.setColor(QPalette::Base, gray);
        text->setPalette(shaded);
        // Two lines of the link stay visible; a longer one can still be scrolled although the bar
        // is hidden.
        text->setFixedHeight(QFontMetrics(mono).lineSpacing() * 2 + 14);
        layout->addWidget(text);
        m_copy = new QPushButton(QStringLiteral("Copy"), this);
        // A push button in a dialog is auto-default and would take over Enter while focused; this
        // leaves Enter to Close.
        m_copy->setAutoDefault(false);
        connect(m_copy, &QPushButton::clicked, this, &PairDeviceWindow::copyLink);
        layout->addWidget(m_copy, 0, Qt::AlignHCenter);
    } else {
        layout->addWidget(SyncStyle::caption(QStringLiteral("Open Sync tab after update"), this), 0, Qt::AlignHCenter);
    }
    layout->addStretch();
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setDefault(true);
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(m_close, 0, Qt::AlignHCenter);
}

void PairDeviceWindow::copyLink()
{
    auto* data = new QMimeData;
    data->setText(m_link);
    // Concealed, so that no clipboard manager (this one included) keeps the key.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    data->setData(QStringLiteral("org.nspasteboard.ConcealedType"), QByteArray());
    m_clipboard.setMimeData(nullptr);
    m_clipboard.setMimeData(data);
}
