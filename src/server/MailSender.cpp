/*
 * Turns a sign-in mail into message text and hands it to an SMTP server through libcurl.
 * SmtpSettings::fromUrl() checks the server URL and sender once, and send() then uses those
 * settings for each mail. send() checks the recipient, has compose() build the whole message in
 * memory, and lets libcurl pull it piece by piece through readMessage(). Failures come back as
 * text, not as exceptions.
 */
#include "MailSender.h"

#include <QFile>
#include <QHostAddress>
#include <QLocale>
#include <QUuid>

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace {

constexpr long connectTimeoutSeconds = 10;
constexpr long transferTimeoutSeconds = 30;

// Addresses go unescaped into header lines and between angle brackets in the SMTP envelope, so
// characters that could end a line, close the bracket or separate a second address are refused.
// Beyond that only an "@" is required.
bool safeAddress(const QString& address)
{
    static const QString forbidden = QStringLiteral("<>\r\n\t ,;\"");
    if (address.isEmpty() || !address.contains(u'@')) return false;
    for (QChar c : address)
        if (forbidden.contains(c) || c.unicode() < 0x20) return false;
    return true;
}

bool isLoopback(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The message and how much of it libcurl has read; offset never passes data.size().
struct Upload {
    QByteArray data;
    qsizetype offset = 0;
};

// libcurl calls this until it returns 0, which ends the message. With 1000 bytes to send and room
// for 600, the calls return 600, 400 and 0.
size_t readMessage(char* buffer, size_t size, size_t count, void* context)
{
    auto* upload = static_cast<Upload*>(context);
    const size_t room = size * count;
    const size_t left = size_t(upload->data.size() - upload->offset);
    const size_t chunk = std::min(room, left);
    std::memcpy(buffer, upload->data.constData() + upload->offset, chunk);
    upload->offset += qsizetype(chunk);
    return chunk;
}

} // namespace

std::optional<SmtpSettings> SmtpSettings::fromUrl(const QString& text, QString* error)
{
    SmtpSettings settings;
    settings.url = QUrl(text, QUrl::StrictMode);
    const QString scheme = settings.url.scheme();
    if (!settings.url.isValid() || (scheme != u"smtp" && scheme != u"smtps") || settings.url.host().isEmpty()
        || !(settings.url.path().isEmpty() || settings.url.path() == u"/")) {
        *error = QStringLiteral("--smtp needs smtp://HOST[:PORT] (STARTTLS) or smtps://HOST[:PORT]");
        return std::nullopt;
    }
    if (!settings.url.userInfo().isEmpty()) {
        *error = QStringLiteral("--smtp takes no log-in; set TROV_SMTP_USER and TROV_SMTP_PASSWORD in the environment");
        return std::nullopt;
    }
    settings.from = qEnvironmentVariable("TROV_SMTP_FROM").trimmed();
    // An unset variable reads as empty and fails here. `error` is written only on failure, but
    // must point to a string.
    if (!safeAddress(settings.from)) {
        *error = QStringLiteral("--smtp needs the sender address in TROV_SMTP_FROM");
        return std::nullopt;
    }
    settings.user = qEnvironmentVariable("TROV_SMTP_USER");
    settings.password = qgetenv("TROV_SMTP_PASSWORD");
    settings.caFile = qEnvironmentVariable("TROV_SMTP_CA_FILE");
    return settings;
}

// Checks no address itself: fromUrl() has vetted the sender and send() the recipient. Any kind
// other than "signup" gets the sign-in wording.
QByteArray MailSender::compose(const SmtpSettings& settings, const SignInMail& mail, const QDateTime& now)
{
    const bool signup = mail.kind == u"signup";
    const QString subject =
        signup ? QStringLiteral("Confirm your Trov account") : QStringLiteral("Your Trov sign-in code");
    const QString domain = settings.from.section(u'@', -1);
    // The C locale gives the English day and month names that mail headers need, whatever the
    // system language. Converting to UTC first is what makes the fixed +0000 true.
    const QString date =
        QLocale::c().toString(now.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")) + QStringLiteral(" +0000");
    const QString text =
        (signup ? QStringLiteral("Welcome to Trov. To confirm your account, enter this code in Trov:\n")
                : QStringLiteral("To sign in to Trov, enter this code:\n"))
        + QStringLiteral("\n    ") + mail.code + QStringLiteral("\n\n")
        + QStringLiteral("Or open this link on the computer you are signing in on:\n\n") + mail.link
        + QStringLiteral("\n\n")
        + QStringLiteral("The code and the link work once and expire in an hour.\n"
                         "If you did not ask for this, you can ignore this mail.\n");
    QString message = QStringLiteral("Date: ") + date + u'\n' + QStringLiteral("From: ") + settings.from + u'\n'
        + QStringLiteral("To: ") + mail.to + u'\n' + QStringLiteral("Subject: ") + subject + u'\n'
        + QStringLiteral("Message-ID: <") + QUuid::createUuid().toString(QUuid::WithoutBraces) + u'@' + domain
        + QStringLiteral(">\n")
        + QStringLiteral("MIME-Version: 1.0\n"
                         "Content-Type: text/plain; charset=utf-8\n"
                         "Content-Transfer-Encoding: 8bit\n"
                         "\n")
        + text;
    // Lines are joined with a bare \n above and converted here in one pass. A piece that already
    // held \r\n would come out as \r\r\n, so new text should use \n alone.
    message.replace(u'\n', QStringLiteral("\r\n"));
    return message.toUtf8();
}

QString MailSender::send(const SmtpSettings& settings, const SignInMail& mail)
{
    if (!safeAddress(mail.to)) return QStringLiteral("the recipient address cannot be mailed");
    static std::once_flag initialised;
    // libcurl's global setup must run before its handles are used; call_once keeps threads sending
    // their first mails together from running it twice.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    CURL* curl = curl_easy_init();
    if (!curl) return QStringLiteral("libcurl could not start");
    Upload upload{compose(settings, mail, QDateTime::currentDateTimeUtc())};
    const QByteArray url = settings.url.toEncoded();
    const QByteArray from = '<' + settings.from.toUtf8() + '>';
    const QByteArray to = '<' + mail.to.toUtf8() + '>';
    const QByteArray user = settings.user.toUtf8();
    const QByteArray caFile = QFile::encodeName(settings.caFile);
    // libcurl copies the string options but not this list, the error buffer or the upload, so
    // those must outlive the transfer.
    curl_slist* recipients = curl_slist_append(nullptr, to.constData());
    char detail[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, transferTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
    if (settings.url.scheme() == u"smtp")
        curl_easy_setopt(curl, CURLOPT_USE_SSL,
                         isLoopback(settings.url.host()) ? long(CURLUSESSL_TRY) : long(CURLUSESSL_ALL));
    if (!caFile.isEmpty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
    if (!user.isEmpty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.password.constData());
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);

    // Blocks the calling thread, for up to transferTimeoutSeconds.
    const CURLcode result = curl_easy_perform(curl);
    curl_slist_free_all(recipients);
    curl_easy_cleanup(curl);
    if (result == CURLE_OK) return {};
    QString reason = QString::fromUtf8(curl_easy_strerror(result));
    // The buffer starts zeroed, so a first byte other than 0 means libcurl left a more exact
    // reason.
    if (detail[0]) reason += QStringLiteral(": ") + QString::fromUtf8(detail).trimmed();
    return reason;
}
