/*
 * Offers two ways to sign in and shows their progress in one status line. Both send methods follow
 * the same path: mark the view busy, clear the account notice, set a progress text, await the
 * service, then show the result and end the busy state. refresh derives the enabled controls and
 * the status line from m_busy, the typed address, the account notice and the last status, so
 * changes to these end in a call to it.
 */
#include "SignInView.h"

#include "account/AuthService.h"
#include "ui/sync/DisclosureButton.h"
#include "ui/sync/SyncStyle.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <QCoroTask>

SignInView::SignInView(AuthService& auth, QWidget* parent)
    : QWidget(parent)
    , m_auth(auth)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(16);

    auto* heading = new QVBoxLayout;
    heading->setSpacing(5);
    auto* title = new QLabel(QStringLiteral("Sign in to Trov"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    heading->addWidget(title);
    heading->addWidget(SyncStyle::caption(QStringLiteral("Sync your clipboard across your devices."), this,
                                          SyncStyle::Tint::secondary, false));
    layout->addLayout(heading);

    m_google = new QPushButton(QStringLiteral("Sign in with Google"), this);
    // Half as tall again as the normal size, for instance 36 pixels for a hint of 24.
    m_google->setMinimumHeight(m_google->sizeHint().height() * 3 / 2);
    connect(m_google, &QPushButton::clicked, this, &SignInView::signInWithGoogle);
    layout->addWidget(m_google);
    layout->addWidget(SyncStyle::divider(this));

    m_disclosure = new DisclosureButton(QStringLiteral("Continue with email"), this);
    layout->addWidget(m_disclosure);

    m_emailForm = new QWidget(this);
    auto* form = new QVBoxLayout(m_emailForm);
    form->setContentsMargins(0, 8, 0, 0);
    form->setSpacing(9);
    m_email = new QLineEdit(m_emailForm);
    m_email->setPlaceholderText(QStringLiteral("Email address"));
    m_email->setAccessibleName(QStringLiteral("Email address"));
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    form->addWidget(m_email);
    m_send = new QPushButton(QStringLiteral("Email me a sign-in link"), m_emailForm);
    form->addWidget(m_send, 0, Qt::AlignLeft);
    m_emailForm->setVisible(false);
    layout->addWidget(m_emailForm);

    m_status = SyncStyle::caption(QString(), this, SyncStyle::Tint::secondary, false);
    m_status->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(m_status);
    layout->addStretch();

    // Showing the form hangs on the signal rather than the click, so folding from hideEvent hides
    // it as well.
    connect(m_disclosure, &DisclosureButton::expandedChanged, this, [this](bool open) {
        m_emailForm->setVisible(open);
        if (open) m_email->setFocus();
    });
    connect(m_email, &QLineEdit::textChanged, this, &SignInView::refresh);
    connect(m_email, &QLineEdit::returnPressed, this, &SignInView::sendMagicLink);
    connect(m_send, &QPushButton::clicked, this, &SignInView::sendMagicLink);
    connect(&m_auth, &AuthService::accountNoticeChanged, this, &SignInView::refresh);
    refresh();
}

QString SignInView::message(const AuthError& error)
{
    switch (error.kind) {
    case AuthError::Kind::notConfigured: return QStringLiteral("Sign-in is not configured");
    case AuthError::Kind::notSignedIn: return QStringLiteral("Not signed in");
    case AuthError::Kind::invalidCallback: return QStringLiteral("Enter a valid email");
    case AuthError::Kind::accountDeletionFailed: return QStringLiteral("Something went wrong");
    case AuthError::Kind::backend: return describe(error.backend);
    }
    // Reached only by a value outside the listed kinds; leaving out a default lets the compiler
    // warn when a kind is added.
    return QStringLiteral("Something went wrong");
}

void SignInView::sendMagicLink()
{
    // Return in the field comes here without passing the button, so a blank address has to be
    // turned away here too.
    if (m_busy || m_email->text().trimmed().isEmpty()) return;
    setBusy(true);
    // A notice takes precedence in the status line, so an old one would cover the progress text.
    m_auth.setAccountNotice(QString());
    setStatus(QStringLiteral("Sending your sign-in link…"), false);
    // The values are passed as parameters because a coroutine copies these into its frame, while
    // captures would vanish with the temporary lambda. The service is held by reference and must
    // outlive the request.
    [](QPointer<SignInView> self, AuthService& auth, QString email) -> QCoro::Task<> {
        const auto sent = co_await auth.signInWithMagicLink(email);
        // The view may have been destroyed during the wait; the QPointer is then null and nothing
        // of it may be touched.
        if (!self) co_return;
        if (sent)
            self->setStatus(QStringLiteral("Check your inbox and open the sign-in link on this computer."), false);
        else
            self->setStatus(message(sent.error()), true);
        self->setBusy(false);
    }(this, m_auth, m_email->text());
}

void SignInView::signInWithGoogle()
{
    setBusy(true);
    m_auth.setAccountNotice(QString());
    setStatus(QStringLiteral("Opening Google sign-in…"), false);
    [](QPointer<SignInView> self, AuthService& auth) -> QCoro::Task<> {
        const auto signedIn = co_await auth.signInWithGoogle();
        if (!self) co_return;
        if (signedIn)
            self->setStatus(QString(), false);
        else
            self->setStatus(message(signedIn.error()), true);
        self->setBusy(false);
    }(this, m_auth);
}

// Folding emits expandedChanged, which hides the form. The typed address stays in the field.
void SignInView::hideEvent(QHideEvent* event)
{
    // The unfolded e-mail group is not kept across showings.
    m_disclosure->setExpanded(false);
    QWidget::hideEvent(event);
}

void SignInView::setBusy(bool busy)
{
    // busyChanged goes out only on a real change, after the controls have been updated.
    if (m_busy == busy) return;
    m_busy = busy;
    refresh();
    Q_EMIT busyChanged(busy);
}

void SignInView::setStatus(const QString& text, bool isError)
{
    m_statusMessage = text;
    m_isError = isError;
    refresh();
}

void SignInView::refresh()
{
    m_google->setEnabled(!m_busy);
    m_disclosure->setEnabled(!m_busy);
    m_emailForm->setEnabled(!m_busy);
    // The button sits inside m_emailForm, so it stays disabled while that form is, even with an
    // address typed.
    m_send->setEnabled(!m_email->text().trimmed().isEmpty());
    const QString notice = m_auth.accountNotice();
    const bool showsNotice = !notice.isEmpty();
    m_status->setText(showsNotice ? notice : m_statusMessage);
    // Red belongs to the view's own error; a notice shown over that error keeps the secondary
    // tint.
    SyncStyle::setTint(m_status, !showsNotice && m_isError ? SyncStyle::Tint::red : SyncStyle::Tint::secondary);
    m_status->setVisible(!m_status->text().isEmpty());
}
