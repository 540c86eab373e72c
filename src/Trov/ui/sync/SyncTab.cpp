/*
 * Shows the sign-in page or the settings page, and keeps the latter in step with the manager, the
 * account service, the configuration and the diagnostics engine. Changes by the user go out
 * through toggled and clicked; changes made elsewhere come in through signals and set the switches
 * with their own signals blocked, so nothing is written back. readSettings reloads the stored
 * values and ends in refresh, which redraws whatever depends on state. Sending logs and deleting
 * the account finish later, so both hold the tab through a QPointer and check it first.
 */
#include "SyncTab.h"

#include "account/AuthService.h"
#include "clipboard/ClipboardManager.h"
#include "diag/DiagEngine.h"
#include "settings/Config.h"
#include "settings/ServiceUrl.h"
#include "ui/sync/DevicesSection.h"
#include "ui/sync/SignInView.h"
#include "ui/sync/SyncStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QUrl>

#include <QCoroTask>

namespace {

// The caller gets the box to place and, through layoutOut, the layout to fill. The layout belongs
// to the box, so neither needs deleting by hand.
QWidget* section(QWidget* parent, QVBoxLayout** layoutOut)
{
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    *layoutOut = layout;
    return box;
}

QCheckBox* captionSwitch(const QString& text, QWidget* parent)
{
    auto* box = new QCheckBox(text, parent);
    QFont font = box->font();
    font.setPointSizeF(font.pointSizeF() * 0.93);
    box->setFont(font);
    return box;
}

QPushButton* smallButton(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 0.93);
    button->setFont(font);
    // Maximum keeps the button at its natural width instead of stretching it across the column.
    button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    return button;
}

QPixmap dot(const QColor& color, qreal ratio)
{
    // At a ratio of 2 this is 16 by 16 device pixels, while the ellipse is still drawn in 8 by 8
    // logical units. The ratio has to be set before the painter is opened on the pixmap.
    QPixmap pixmap(QSize(8, 8) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, and the corners outside the circle must let the
    // background through.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 8, 8));
    return pixmap;
}

} // namespace

SyncTab::SyncTab(ClipboardManager& manager, AuthService& auth, DiagEngine& diag, std::function<void()> showQRCode,
                 QWidget* parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_auth(auth)
    , m_diag(diag)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_pages = new QStackedWidget(this);
    outer->addWidget(m_pages);
    m_signIn = new SignInView(auth, m_pages);
    // The order of the pages matters: refresh selects sign-in as index 0 and the scroll area as
    // index 1.
    m_pages->addWidget(m_signIn);

    auto* scroll = new QScrollArea(m_pages);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    // The content follows the width of the viewport, so the captions wrap and no horizontal bar is
    // needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_pages->addWidget(scroll);
    // Created without a parent because setWidget hands ownership to the scroll area.
    m_signedIn = new QWidget;
    scroll->setWidget(m_signedIn);
    auto* layout = new QVBoxLayout(m_signedIn);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    // The four build steps create the widgets that readSettings and refresh use without null
    // checks, so they have to run before the first of those calls.
    buildSyncSection(layout);
    buildSyncOnlySection(layout, std::move(showQRCode));
    layout->addWidget(SyncStyle::divider(m_signedIn));
    buildPrivacySection(layout);
    layout->addWidget(SyncStyle::divider(m_signedIn));
    buildAccountSection(layout);
    layout->addStretch();

    for (auto signal : {&ClipboardManager::stateChanged, &ClipboardManager::statusMessageChanged})
        connect(&manager, signal, this, &SyncTab::refresh);
    for (auto signal :
         {&AuthService::userIdChanged, &AuthService::emailChanged, &AuthService::isDeletingAccountChanged})
        connect(&auth, signal, this, &SyncTab::refresh);
    // A new user id reloads the settings as well. On sign-out the id is empty, and the plain
    // refresh connected above is enough to switch the page.
    connect(&auth, &AuthService::userIdChanged, this, [this] {
        if (!m_auth.userId().isEmpty()) readSettings();
    });
    readSettings();
}

// The switch, "Needs pairing" and the connection state.
void SyncTab::buildSyncSection(QVBoxLayout* layout)
{
    using SyncStyle::Tint;
    QVBoxLayout* sync = nullptr;
    layout->addWidget(section(m_signedIn, &sync));
    sync->addWidget(SyncStyle::sectionHeader(QStringLiteral("Sync"), m_signedIn));
    auto* switchRow = new QHBoxLayout;
    // The text starts empty; refresh fills it through m_syncCaption according to the switch.
    switchRow->addWidget(
        SyncStyle::settingLabel(QStringLiteral("Sync with other devices"), QString(), m_signedIn, &m_syncCaption), 1);
    m_syncSwitch = new QCheckBox(m_signedIn);
    m_syncSwitch->setAccessibleName(QStringLiteral("Sync with other devices"));
    switchRow->addWidget(m_syncSwitch, 0, Qt::AlignVCenter);
    sync->addLayout(switchRow);
    m_needsPairing = SyncStyle::caption(QStringLiteral("Needs pairing"), m_signedIn, Tint::orange, false);
    sync->addWidget(m_needsPairing);
    m_statusRow = new QWidget(m_signedIn);
    auto* statusRow = new QHBoxLayout(m_statusRow);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(6);
    m_statusDot = new QLabel(m_statusRow);
    m_statusDot->setFixedSize(8, 8);
    statusRow->addWidget(m_statusDot, 0, Qt::AlignVCenter);
    m_statusText = SyncStyle::caption(QString(), m_statusRow, Tint::secondary, false);
    statusRow->addWidget(m_statusText, 1);
    sync->addWidget(m_statusRow);

    // Only a toggle that is not blocked gets here, so setSyncOn is called for the user's choice
    // and not for values loaded by readSettings.
    connect(m_syncSwitch, &QCheckBox::toggled, this, [this](bool on) {
        m_manager.setSyncOn(on);
        refresh();
    });
    connect(&m_manager, &ClipboardManager::isSyncEnabledChanged, this, [this](bool on) {
        // Without the blocker, setChecked would emit toggled and send the manager's own change
        // back to it through setSyncOn.
        QSignalBlocker block(m_syncSwitch);
        m_syncSwitch->setChecked(on);
        refresh();
    });
}

// The devices and what this computer syncs, shown while sync is on.
void SyncTab::buildSyncOnlySection(QVBoxLayout* layout, std::function<void()> showQRCode)
{
    m_syncOnlyBlock = new QWidget(m_signedIn);
    auto* syncOnly = new QVBoxLayout(m_syncOnlyBlock);
    syncOnly->setContentsMargins(0, 0, 0, 0);
    syncOnly->setSpacing(12);
    syncOnly->addWidget(SyncStyle::divider(m_syncOnlyBlock));
    m_devices = new DevicesSection(m_manager, m_diag, std::move(showQRCode), m_syncOnlyBlock);
    syncOnly->addWidget(m_devices);
    syncOnly->addWidget(SyncStyle::divider(m_syncOnlyBlock));
    QVBoxLayout* kinds = nullptr;
    syncOnly->addWidget(section(m_syncOnlyBlock, &kinds));
    kinds->addWidget(SyncStyle::sectionHeader(QStringLiteral("What this computer syncs"), m_syncOnlyBlock));
    kinds->addWidget(
        SyncStyle::caption(QStringLiteral("Only affects this computer — it stops sending and ignores incoming "
                                          "items of a type that's off. Other devices keep their own settings."),
                           m_syncOnlyBlock));
    auto* kindRow = new QHBoxLayout;
    kindRow->setSpacing(16);
    m_syncText = captionSwitch(QStringLiteral("Text"), m_syncOnlyBlock);
    // The doubled ampersand shows as one; a single one would mark a keyboard shortcut. The
    // accessible name is set separately with the plain form.
    m_syncImages = captionSwitch(QStringLiteral("Images && files"), m_syncOnlyBlock);
    m_syncImages->setAccessibleName(QStringLiteral("Images & files"));
    kindRow->addWidget(m_syncText);
    kindRow->addWidget(m_syncImages);
    kindRow->addStretch();
    kinds->addLayout(kindRow);
    layout->addWidget(m_syncOnlyBlock);

    Config& config = m_manager.config();
    // These two go straight to the configuration, since nothing else on the tab depends on them.
    connect(m_syncText, &QCheckBox::toggled, &config, &Config::setSyncText);
    connect(m_syncImages, &QCheckBox::toggled, &config, &Config::setSyncImages);
}

// Diagnostic logs, encryption and the pairing reset.
void SyncTab::buildPrivacySection(QVBoxLayout* layout)
{
    QVBoxLayout* privacy = nullptr;
    layout->addWidget(section(m_signedIn, &privacy));
    privacy->addWidget(SyncStyle::sectionHeader(QStringLiteral("Privacy"), m_signedIn));
    auto* diagnostics = new QVBoxLayout;
    diagnostics->setSpacing(2);
    m_diagnostics = captionSwitch(QStringLiteral("Send diagnostic logs"), m_signedIn);
    diagnostics->addWidget(m_diagnostics);
    diagnostics->addWidget(SyncStyle::caption(
        QStringLiteral(
            "Technical logs (events, sizes, error codes) to help fix sync problems. Never clipboard content."),
        m_signedIn));
    auto* sendRow = new QHBoxLayout;
    sendRow->setSpacing(8);
    m_sendLogs = smallButton(QStringLiteral("Send logs now"), m_signedIn);
    sendRow->addWidget(m_sendLogs);
    m_diagStatus = SyncStyle::caption(QString(), m_signedIn);
    sendRow->addWidget(m_diagStatus, 1);
    sendRow->addStretch();
    diagnostics->addSpacing(4);
    diagnostics->addLayout(sendRow);
    privacy->addLayout(diagnostics);

    // Encryption and reset share a container so that refresh can hide both when sync is off, while
    // the diagnostics switch above stays available.
    m_syncPrivacy = new QWidget(m_signedIn);
    auto* syncPrivacy = new QVBoxLayout(m_syncPrivacy);
    syncPrivacy->setContentsMargins(0, 0, 0, 0);
    syncPrivacy->setSpacing(8);
    auto* encryption = new QVBoxLayout;
    encryption->setSpacing(2);
    m_encryption = captionSwitch(QStringLiteral("Encrypt synced data"), m_syncPrivacy);
    encryption->addWidget(m_encryption);
    encryption->addWidget(SyncStyle::caption(
        QStringLiteral("Clipboard content is encrypted before it leaves this computer. Keep this on."), m_syncPrivacy));
    syncPrivacy->addLayout(encryption);
    auto* reset = new QVBoxLayout;
    reset->setSpacing(2);
    m_resetPairing = smallButton(QStringLiteral("Reset Pairing"), m_syncPrivacy);
    SyncStyle::makeDestructive(m_resetPairing);
    reset->addWidget(m_resetPairing);
    reset->addWidget(SyncStyle::caption(QStringLiteral("Creates a new sync key. Every device must scan the new QR."),
                                        m_syncPrivacy));
    syncPrivacy->addLayout(reset);
    privacy->addWidget(m_syncPrivacy);

    connect(m_diagnostics, &QCheckBox::toggled, this, [this](bool on) {
        // The configuration keeps the choice and the engine acts on it; both have to be told, as
        // in DiagnosticsNoticeHost::acknowledge.
        m_manager.config().setDiagnosticsEnabled(on);
        m_diag.setEnabled(on);
        refreshDiagnostics();
    });
    // The setting can also be changed outside this switch, for instance by "Turn Off" in the
    // notice. The blocker keeps the new value from being written back.
    connect(&m_manager.config(), &Config::diagnosticsSettingDidChange, this, [this] {
        QSignalBlocker block(m_diagnostics);
        m_diagnostics->setChecked(m_manager.config().diagnosticsEnabled());
        refreshDiagnostics();
    });
    connect(m_sendLogs, &QPushButton::clicked, this, &SyncTab::sendLogsNow);
    connect(m_encryption, &QCheckBox::toggled, &m_manager.config(), &Config::setEncryptionEnabled);
    connect(m_resetPairing, &QPushButton::clicked, this, &SyncTab::confirmResetPairing);
}

// The address, sign-out and account deletion.
void SyncTab::buildAccountSection(QVBoxLayout* layout)
{
    using SyncStyle::Tint;
    QVBoxLayout* account = nullptr;
    layout->addWidget(section(m_signedIn, &account));
    account->addWidget(SyncStyle::sectionHeader(QStringLiteral("Account"), m_signedIn));
    m_email = SyncStyle::caption(QString(), m_signedIn, Tint::secondary, false);
    account->addWidget(m_email);
    m_signOut = smallButton(QStringLiteral("Sign out"), m_signedIn);
    account->addWidget(m_signOut);
    m_deleteBlock = new QWidget(m_signedIn);
    auto* deletion = new QVBoxLayout(m_deleteBlock);
    deletion->setContentsMargins(0, 0, 0, 0);
    deletion->setSpacing(2);
    // Created without text because refresh chooses between the normal and the "Deleting" wording.
    m_deleteAccount = smallButton(QString(), m_deleteBlock);
    SyncStyle::makeDestructive(m_deleteAccount);
    deletion->addWidget(m_deleteAccount);
    m_deleteText = SyncStyle::caption(QString(), m_deleteBlock);
    deletion->addWidget(m_deleteText);
    account->addWidget(m_deleteBlock);

    connect(m_signOut, &QPushButton::clicked, this, &SyncTab::signOut);
    connect(m_deleteAccount, &QPushButton::clicked, this, &SyncTab::confirmDeleteAccount);
}

QString SyncTab::deleteFailureText(const QString& serviceUrl)
{
    // Only the host of the service URL goes into the sentence; its scheme, port and path are
    // dropped.
    return QStringLiteral("Couldn't delete your account. Check your connection and try again, or delete it at ")
        + QUrl(serviceUrl).host() + QStringLiteral("/account.");
}

QColor SyncTab::statusColor() const
{
    using SyncStyle::Tint;
    switch (SyncStatus::baseLine(m_manager.state()).tone) {
    case StatusTone::warning: return SyncStyle::color(this, Tint::orange);
    case StatusTone::good: return SyncStyle::color(this, Tint::green);
    // Neutral and bad have no colour of their own here and share the red below the switch.
    case StatusTone::neutral:
    case StatusTone::bad: break;
    }
    return SyncStyle::color(this, Tint::red);
}

void SyncTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Settings may have changed while the tab was hidden, so they are read again each time it
    // appears, and the device list is requested anew.
    readSettings();
    m_manager.refreshDevices();
}

void SyncTab::readSettings()
{
    const Config& config = m_manager.config();
    // The blockers last until the end of the method. Without them each setChecked that changes a
    // switch would write the value back, and the sync and diagnostics switches would also call the
    // manager and the engine.
    const QSignalBlocker blockSync(m_syncSwitch), blockText(m_syncText), blockImages(m_syncImages),
        blockEncryption(m_encryption), blockDiagnostics(m_diagnostics);
    m_syncSwitch->setChecked(m_manager.isSyncEnabled());
    m_syncText->setChecked(config.syncText());
    m_syncImages->setChecked(config.syncImages());
    m_encryption->setChecked(config.encryptionEnabled());
    m_diagnostics->setChecked(config.diagnosticsEnabled());
    m_devices->reload();
    // Needed because the blocked switches no longer trigger the redraw themselves.
    refresh();
}

void SyncTab::refresh()
{
    const bool signedIn = !m_auth.userId().isEmpty();
    m_pages->setCurrentIndex(signedIn ? 1 : 0);
    // The switch, not the manager, decides what is shown; the handlers in buildSyncSection and
    // readSettings keep the two together.
    const bool syncOn = m_syncSwitch->isChecked();
    m_syncCaption->setText(syncOn ? QStringLiteral("What you copy here appears on your other devices, and theirs here.")
                                  : QStringLiteral("Off — Trov is a local clipboard manager on this computer only."));
    m_needsPairing->setVisible(m_manager.needsPairing());
    m_statusRow->setVisible(syncOn);
    // Both conditions have to hold: a linked state without a connection shows the manager's own
    // status message instead.
    const bool linked = SyncStatus::isLinked(m_manager.state()) && m_manager.isConnected();
    m_statusText->setText(linked ? QStringLiteral("Clipboard linked") : m_manager.statusMessage());
    // Drawn afresh each time, so it follows the current tone, palette and screen ratio.
    m_statusDot->setPixmap(dot(statusColor(), devicePixelRatioF()));
    m_syncOnlyBlock->setVisible(syncOn);
    m_syncPrivacy->setVisible(syncOn);

    const QString email = m_auth.email();
    m_email->setText(email);
    m_email->setVisible(!email.isEmpty());
    const bool deleting = m_auth.isDeletingAccount();
    m_signOut->setEnabled(!deleting);
    m_deleteBlock->setVisible(signedIn);
    m_deleteAccount->setText(deleting ? QStringLiteral("Deleting Account…") : QStringLiteral("Delete Account…"));
    m_deleteAccount->setEnabled(!deleting);
    // A failure replaces the usual explanation and stays until confirmDeleteAccount clears it.
    const bool failed = !m_deleteAccountError.isEmpty();
    m_deleteText->setText(failed ? m_deleteAccountError
                                 : QStringLiteral("Permanently deletes your account and synced data."));
    SyncStyle::setTint(m_deleteText, failed ? SyncStyle::Tint::red : SyncStyle::Tint::secondary);
    refreshDiagnostics();
}

void SyncTab::refreshDiagnostics()
{
    m_sendLogs->setText(m_diagSending ? QStringLiteral("Sending…") : QStringLiteral("Send logs now"));
    // Sending needs diagnostics switched on, a signed-in user and no other send in progress. The
    // last condition also prevents a second click from starting an overlapping flush.
    m_sendLogs->setEnabled(m_diagnostics->isChecked() && !m_auth.userId().isEmpty() && !m_diagSending);
    m_diagStatus->setVisible(!m_diagStatus->text().isEmpty());
}

void SyncTab::sendLogsNow()
{
    // Set before the flush starts, so the button is already disabled during the wait; the
    // completion resets it.
    m_diagSending = true;
    m_diagStatus->clear();
    refreshDiagnostics();
    m_diag.submit(QStringLiteral("diag.send_now"), DiagLevel::info);
    QPointer<SyncTab> self(this);
    m_diag.flush(DiagFlushPolicy::Trigger::manual, [self](DiagFlushResult result) {
        // The completion runs on the engine's thread.
        QMetaObject::invokeMethod(qApp, [self, result] {
            if (!self) return;
            self->m_diagSending = false;
            self->m_diagStatus->setText(result.message());
            self->refreshDiagnostics();
        });
    });
}

void SyncTab::signOut() { m_manager.signOut(); }

// Returns a box that is not yet open. It deletes itself when closed, so callers must not keep the
// pointer beyond that.
QMessageBox* SyncTab::confirmation(const QString& title, const QString& message, const QString& destructive)
{
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    box->setInformativeText(message);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* confirm = box->addButton(destructive, QMessageBox::DestructiveRole);
    SyncStyle::makeDestructive(confirm);
    // Cancel answers both Return and Escape, so a stray key press cannot confirm the destructive
    // action.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setObjectName(title);
    return box;
}

void SyncTab::confirmResetPairing()
{
    QMessageBox* box = confirmation(QStringLiteral("Reset Pairing?"),
                                    QStringLiteral("This creates a new sync key. Every device must scan the new QR."),
                                    QStringLiteral("Reset"));
    connect(box, &QMessageBox::buttonClicked, this, [this, box](QAbstractButton* button) {
        // The role tells the buttons apart, so the check does not depend on their wording.
        if (box->buttonRole(button) == QMessageBox::DestructiveRole) m_manager.resetPairing();
    });
    // open() returns at once; the answer arrives later through buttonClicked.
    box->open();
}

void SyncTab::confirmDeleteAccount()
{
    // The message of an earlier attempt is removed as soon as the question is asked, even if the
    // user then cancels.
    m_deleteAccountError.clear();
    refresh();
    QMessageBox* box = confirmation(
        QStringLiteral("Delete your Trov account?"),
        QStringLiteral(
            "This permanently deletes your Trov account, synced history and uploaded files on every device. It "
            "cannot be undone. Clipboard history stored only on this computer is kept."),
        QStringLiteral("Delete Account Permanently"));
    connect(box, &QMessageBox::buttonClicked, this, [this, box](QAbstractButton* button) {
        if (box->buttonRole(button) == QMessageBox::DestructiveRole) deleteAccount();
    });
    box->open();
}

void SyncTab::deleteAccount()
{
    // As in SignInView, parameters rather than captures keep the values alive across the wait. The
    // manager and the service are passed separately from the tab, so the callback can still reach
    // the manager after the tab has gone.
    [](QPointer<SyncTab> self, ClipboardManager& manager, AuthService& auth) -> QCoro::Task<> {
        const auto deleted = co_await auth.deleteAccount([&manager] { manager.accountDeleted(); });
        // The rest handles failure only, and only while the tab still exists.
        if (!self || deleted) co_return;
        const AuthError& error = deleted.error();
        // A refused session cannot be helped by trying again: 401 or 403 ends it and leaves a
        // notice for the sign-in page. Another status, such as 500, goes on to the red text under
        // the delete button.
        if (error.kind == AuthError::Kind::accountDeletionFailed && (error.status == 401 || error.status == 403)) {
            manager.sessionEnded();
            auth.setAccountNotice(
                QStringLiteral("Your session ended. Sign in again to check whether your account still exists."));
            co_return;
        }
        self->m_deleteAccountError = deleteFailureText(ServiceUrl::configured());
        self->refresh();
    }(this, m_manager, m_auth);
}
