#pragma once

#include "ui/HiddenWindowRelease.h"

#include <QDialog>
#include <QImage>

class Clipboard;
class QLabel;
class QPushButton;

// The QR code of a text, one pixel per module with a four-module quiet zone; null when the
// text cannot be encoded.
QImage qrCodeImage(const QString& text);

// Paints a QR image with square, unsmoothed modules at the largest whole number of device
// pixels per module that fits.
class QRCodeWidget : public QWidget {
public:
    QRCodeWidget(QImage code, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {200, 200}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_code;
};

// The "Pair Device" window: the pairing link as a QR code, the link text and "Copy".
// It only shows what it is given; an empty or unversioned link shows a hint instead.
class PairDeviceWindow : public HiddenWindowRelease<QDialog> {
    Q_OBJECT
public:
    static constexpr QSize windowSize{320, 400};

    PairDeviceWindow(const QString& link, Clipboard& clipboard, QWidget* parent = nullptr);

    QString link() const { return m_link; }
    QWidget* codeWidget() const { return m_code; }
    QPushButton* copyButton() const { return m_copy; }
    QPushButton* closeButton() const { return m_close; }
    void copyLink();

private:
    QString m_link;
    Clipboard& m_clipboard;
    QWidget* m_code = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_close;
};
