#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <optional>

// Where and how sign-in mails are sent: `--smtp URL` plus the environment, so that the
// password never appears on a command line.
struct SmtpSettings {
    QUrl url;            // smtp://host[:port] (STARTTLS) or smtps://host[:port] (TLS from the start)
    QString from;        // TROV_SMTP_FROM, the sender address
    QString user;        // TROV_SMTP_USER; empty: no log-in
    QByteArray password; // TROV_SMTP_PASSWORD; never logged
    QString caFile;      // TROV_SMTP_CA_FILE: certificates to trust instead of the system's

    // Nullopt with the reason in `error` when the URL or the environment make no usable setting.
    static std::optional<SmtpSettings> fromUrl(const QString& url, QString* error);
};

// One sign-in mail: the code to type and the link to open.
struct SignInMail {
    QString to;
    QString kind; // "signup" or "magiclink"
    QString code;
    QString link;
};

namespace MailSender {

// The message as it goes on the wire: headers and a plain-text body, CRLF line ends.
QByteArray compose(const SmtpSettings& settings, const SignInMail& mail, const QDateTime& now);
// Sends one mail through libcurl. Empty on success, else why it failed (never a secret).
// smtp:// insists on STARTTLS except towards a loopback address, where a local mail server
// without TLS is common.
QString send(const SmtpSettings& settings, const SignInMail& mail);

} // namespace MailSender
