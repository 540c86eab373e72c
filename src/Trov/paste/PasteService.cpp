/*
 * Fills the clipboard from a history item according to its kind, and separately has the injector
 * send the paste keystroke or reports why it cannot.
 */
#include "PasteService.h"

#include "platform/Clipboard.h"
#include "platform/KeyInjector.h"

#include <QImage>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

void PasteService::applyToPasteboard(Clipboard& clipboard, const HistoryItem& item,
                                     const std::optional<QByteArray>& imageData)
{
    // Emptied first, so an image that does not decode leaves an empty clipboard, not the previous
    // content.
    clipboard.setMimeData(nullptr);
    auto* data = new QMimeData;
    switch (item.kind) {
    case HistoryItemKind::text: data->setText(item.text); break;
    case HistoryItemKind::image: {
        QImage image;
        if (!imageData || !image.loadFromData(*imageData)) {
            delete data;
            return;
        }
        data->setImageData(image);
        data->setData(QStringLiteral("image/png"), *imageData);
        break;
    }
    case HistoryItemKind::file: data->setUrls({QUrl::fromLocalFile(item.text)}); break;
    }
    clipboard.setMimeData(data);
}

void PasteService::synthesizePaste(KeyInjector& injector,
                                   const std::function<void(const QString&)>& onNeedsAccessibility)
{
    if (!injector.isTrusted()) {
        const QString message = injector.untrustedMessage();
        if (onNeedsAccessibility) onNeedsAccessibility(message.isEmpty() ? needsAccessibilityMessage : message);
        return;
    }
    // The injector is captured by reference and must outlive the delay; the call itself returns
    // before the keystroke is sent.
    QTimer::singleShot(50, [&injector] { injector.sendPaste(); });
}
