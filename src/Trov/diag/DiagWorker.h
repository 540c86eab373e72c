#pragma once

#include "DiagEngine.h"
#include "DiagFlushResult.h"
#include "settings/UserDefaults.h"

#include "QuorrelCore/DiagCoalescer.h"
#include "QuorrelCore/DiagFlushPolicy.h"
#include "QuorrelCore/DiagPayload.h"
#include "QuorrelCore/DiagUploadDecision.h"
#include "QuorrelCore/DiagSpool.h"

#include <QCoroTask>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>

class HttpClient;
class QTimer;

// The engine's state. Lives on the engine's thread; everything here runs there.
class DiagWorker : public QObject {
    Q_OBJECT
public:
    DiagWorker(DiagEngine& engine, DiagEngine::Settings settings);
    ~DiagWorker() override;

    void drain();
    void shutDownInThread();

    void record(const QString& name, DiagLevel level, qint64 t, const std::optional<QUuid>& item,
                const DiagFields& fields);
    void start(bool enabled, bool noticeShown, const QString& deviceName);
    void setEnabled(bool enabled);
    void setNoticeShown(bool shown) { m_noticeShown = shown; }
    void setDeviceName(const QString& name) { m_deviceName = name; }
    void setAccount(const std::optional<QString>& account);
    // Replaces the provider in this worker's own copy of the settings; the Settings object the
    // caller passed in is not changed.
    void setTokenProvider(DiagTokenProvider provider) { m_settings.tokenProvider = std::move(provider); }
    void reset();
    void persistForTermination();
    void flushLocked(DiagFlushPolicy::Trigger trigger, std::function<void(DiagFlushResult)> completion);

private:
    void recordEvent(const DiagEvent& event);
    void write(const QList<DiagEvent>& events);
    void mirror(const DiagEvent& event) const;
    void scheduleFlush();
    void tick();
    DiagSpool& spool();
    qint64 now() const;
    void setServerWait(double seconds);
    DiagDevice makeDevice();
    QString installID();

    QCoro::Task<DiagFlushResult> upload(QList<DiagSpool::Batch> batches, DiagDevice device);
    QCoro::Task<std::optional<QString>> accessToken();
    HttpClient& http();

    DiagEngine& m_engine;
    DiagEngine::Settings m_settings;
    UserDefaults m_defaults;
    bool m_enabled = true;
    bool m_started = false;
    std::optional<QString> m_account;
    bool m_noticeShown = false;
    QString m_deviceName = QStringLiteral("Linux");
    DiagCoalescer m_coalescer{60000, 60, 600000};
    DiagFlushPolicy m_policy{600000, 180000};
    std::unique_ptr<DiagSpool> m_spool;
    bool m_uploading = false;
    int m_failures = 0;
    QTimer* m_flushTimer = nullptr;
    QTimer* m_tickTimer = nullptr;
    int m_ticks = 0;
    QList<DiagEvent> m_buffered;
    HttpClient* m_http = nullptr;
    bool m_shuttingDown = false;
};
