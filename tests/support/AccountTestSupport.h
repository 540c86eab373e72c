#pragma once

#include "BackendTestSupport.h"

#include "account/AuthService.h"
#include "platform/ActiveWindow.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

// Helpers for tests that sign the application's account service in against a real trov-server.
namespace AccountTestSupport {

// What the browser hands back to the application after the user clicks the mailed link: the
// quorrel:// callback the server redirects to. Empty when the click did not redirect.
inline QString openedLink(const TrovServerFixture& server, const QString& email)
{
    QNetworkAccessManager network;
    QNetworkRequest click{QUrl(server.lastLink(email))};
    click.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(network.get(click));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!finished.wait(10000) || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 303) return {};
    return QString::fromUtf8(reply->rawHeader("Location"));
}

// The whole e-mail link road: request, the link from the outbox, GET /verify, the callback.
inline bool signInThroughLink(AuthService& auth, const TrovServerFixture& server, const QString& email)
{
    if (!BackendTestSupport::wait(auth.signInWithMagicLink(email))) return false;
    const QString callback = openedLink(server, email);
    if (callback.isEmpty()) return false;
    const auto handled = BackendTestSupport::wait(auth.handleOpenURL(QUrl(callback)));
    return handled && *handled;
}

} // namespace AccountTestSupport

// No application is in front: nothing is excluded from capture.
class NoActiveWindow : public ActiveWindow {
public:
    std::optional<QString> applicationId() const override { return std::nullopt; }
};
