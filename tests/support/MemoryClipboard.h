#pragma once

#include "platform/Clipboard.h"

#include <QMimeData>
#include <QUrl>

#include <memory>

// A device's clipboard kept in memory, so one test process can hold several devices, each with
// its own clipboard. Every write is announced, as the X clipboard with XFixes does.
class MemoryClipboard : public Clipboard {
public:
    quint64 changeCount() const override { return m_count; }
    bool announcesChanges() const override { return true; }
    QCoro::Task<ClipboardContent> read(ClipboardPurpose purpose) override
    {
        co_return ClipboardContent::fromMimeData(m_data.get(), purpose);
    }
    const QMimeData* mimeData() const { return m_data.get(); }
    void setMimeData(QMimeData* data) override
    {
        m_data.reset(data);
        ++m_count;
        Q_EMIT changed();
    }
    QString text() const { return m_data ? m_data->text() : QString(); }
    bool concealed() const { return m_data && m_data->data(QStringLiteral("x-kde-passwordManagerHint")) == "secret"; }
    // What a user's copy in another program does.
    void copy(const QString& text)
    {
        auto* data = new QMimeData;
        data->setText(text);
        setMimeData(data);
    }
    void copyImage(const QByteArray& png)
    {
        auto* data = new QMimeData;
        data->setData(QStringLiteral("image/png"), png);
        setMimeData(data);
    }
    void copyFile(const QString& path)
    {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(path)});
        setMimeData(data);
    }
    QByteArray format(const QString& mimeType) const { return m_data ? m_data->data(mimeType) : QByteArray(); }
    QList<QUrl> urls() const { return m_data ? m_data->urls() : QList<QUrl>(); }

private:
    std::unique_ptr<QMimeData> m_data;
    quint64 m_count = 0;
};
