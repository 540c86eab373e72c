/*
 * Declares the sign-in page, which hands requests to AuthService and reports through busyChanged
 * while one is running.
 */
#pragma once

#include <QWidget>

class AuthService;
class DisclosureButton;
class QLabel;
class QLineEdit;
class QPushButton;
struct AuthError;

// What the Sync tab shows while nobody is signed in: Google, or an e-mailed sign-in link.
// The session itself arrives through the quorrel://auth-callback link.
class SignInView : public QWidget {
    Q_OBJECT
public:
    explicit SignInView(AuthService& auth, QWidget* parent = nullptr);

    static QString message(const AuthError& error);

    QPushButton* googleButton() const { return m_google; }
    DisclosureButton* emailDisclosure() const { return m_disclosure; }
    QLineEdit* emailField() const { return m_email; }
    QPushButton* sendButton() const { return m_send; }
    QLabel* statusLine() const { return m_status; }
    bool isBusy() const { return m_busy; }

    void sendMagicLink();
    void signInWithGoogle();

Q_SIGNALS:
    void busyChanged(bool busy);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void setBusy(bool busy);
    void setStatus(const QString& text, bool isError);
    void refresh();

    // Held by reference, so the service must outlive the view.
    AuthService& m_auth;
    QPushButton* m_google;
    DisclosureButton* m_disclosure;
    QWidget* m_emailForm;
    QLineEdit* m_email;
    QPushButton* m_send;
    QLabel* m_status;
    // Kept apart from the label, which may be showing an account notice instead; this text returns
    // once the notice is cleared.
    QString m_statusMessage;
    // Applies to m_statusMessage alone, not to a notice shown in its place.
    bool m_isError = false;
    bool m_busy = false;
};
