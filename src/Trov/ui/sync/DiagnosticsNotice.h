#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>

class Config;
class DiagEngine;
class QPushButton;
class UserDefaults;

// The one-time notice that diagnostic logs are sent: "Turn Off", or "OK" (the default).
class DiagnosticsNotice : public QDialog {
    Q_OBJECT
public:
    explicit DiagnosticsNotice(QWidget* parent = nullptr);

    QPushButton* okButton() const { return m_ok; }
    QPushButton* turnOffButton() const { return m_turnOff; }

Q_SIGNALS:
    void turnOffChosen();

private:
    QPushButton* m_ok;
    QPushButton* m_turnOff;
};

// Shows the notice once per installation and records the answer: the user default
// "diag.notice_shown_v1", the engine's notice flag and, on "Turn Off", the diagnostics setting.
class DiagnosticsNoticeHost : public QObject {
    Q_OBJECT
public:
    static inline const QString shownKey = QStringLiteral("diag.notice_shown_v1");

    DiagnosticsNoticeHost(Config& config, UserDefaults& defaults, DiagEngine& diag, QObject* parent = nullptr);
    ~DiagnosticsNoticeHost() override;

    void showIfNeeded();
    void acknowledge(bool turnOff, bool closePanel);
    DiagnosticsNotice* notice() const { return m_notice; }

private:
    Config& m_config;
    UserDefaults& m_defaults;
    DiagEngine& m_diag;
    QPointer<DiagnosticsNotice> m_notice;
};
