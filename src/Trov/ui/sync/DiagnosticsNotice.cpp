/*
 * Builds a small notice window, decides whether it has to appear and records the answer.
 * showIfNeeded creates the window, or records the notice as shown without one when diagnostics are
 * already off. The buttons and the other ways of closing end in acknowledge, which stores the
 * flag, tells the engine and drops m_notice. That pointer doubles as the mark that an answer is
 * still awaited.
 */
#include "DiagnosticsNotice.h"

#include "diag/DiagEngine.h"
#include "settings/Config.h"
#include "settings/UserDefaults.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

DiagnosticsNotice::DiagnosticsNotice(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Trov"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedWidth(352);
    setMinimumHeight(140);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    auto* title = new QLabel(QStringLiteral("Diagnostic logs"), this);
    QFont headline = title->font();
    headline.setWeight(QFont::DemiBold);
    title->setFont(headline);
    layout->addWidget(title);
    auto* text = new QLabel(
        QStringLiteral("Trov now sends diagnostic logs, never clipboard content. Turn off in Sync → Privacy."), this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    m_turnOff = new QPushButton(QStringLiteral("Turn Off"), this);
    m_turnOff->setAutoDefault(false);
    m_ok = new QPushButton(QStringLiteral("OK"), this);
    m_ok->setDefault(true);
    buttons->addWidget(m_turnOff);
    buttons->addWidget(m_ok);
    layout->addLayout(buttons);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_turnOff, &QPushButton::clicked, this, [this] {
        // The signal has to go out before reject(), because reject() emits finished, which the
        // host takes as "OK" for as long as m_notice is set.
        Q_EMIT turnOffChosen();
        reject();
    });
}

DiagnosticsNoticeHost::DiagnosticsNoticeHost(Config& config, UserDefaults& defaults, DiagEngine& diag, QObject* parent)
    : QObject(parent)
    , m_config(config)
    , m_defaults(defaults)
    , m_diag(diag)
{
}

// The notice is created without a parent, so the host deletes it; the QPointer is null if the
// window has already gone.
DiagnosticsNoticeHost::~DiagnosticsNoticeHost() { delete m_notice; }

void DiagnosticsNoticeHost::showIfNeeded()
{
    if (m_defaults.value(shownKey).toBool(false) || m_notice) return;
    if (!m_config.diagnosticsEnabled()) {
        acknowledge(false, true);
        return;
    }
    m_notice = new DiagnosticsNotice;
    m_notice->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_notice, &DiagnosticsNotice::turnOffChosen, this, [this] { acknowledge(true, false); });
    // "OK", Return, Escape and the close button all end here; closing counts as "OK".
    connect(m_notice, &QDialog::finished, this, [this] {
        // After "Turn Off" the pointer is already cleared, so the finished that follows records
        // nothing more.
        if (m_notice) acknowledge(false, false);
    });
    m_notice->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        m_notice->move(screen->availableGeometry().center() - m_notice->rect().center());
    m_notice->show();
    m_notice->raise();
}

void DiagnosticsNoticeHost::acknowledge(bool turnOff, bool closePanel)
{
    if (turnOff) {
        m_config.setDiagnosticsEnabled(false);
        m_diag.setEnabled(false);
    }
    m_defaults.setValue(shownKey, true);
    m_diag.setNoticeShown(true);
    // The member is cleared before close(), which emits finished in turn; that handler then finds
    // null and does not call acknowledge again.
    DiagnosticsNotice* notice = m_notice;
    m_notice = nullptr;
    if (notice && closePanel) notice->close();
}
