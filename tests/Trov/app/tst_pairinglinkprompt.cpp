#include "AccountTestSupport.h"
#include "BackendTestSupport.h"
#include "TestHome.h"
#include "TrovServerFixture.h"
#include "app/AppDelegate.h"
#include "clipboard/ClipboardManager.h"
#include "history/HistoryStore.h"
#include "keys/KeychainSyncKeyStore.h"
#include "platform/SingleInstance.h"
#include "sync/PairingFlows.h"
#include "ui/HistoryTab.h"
#include "ui/MenuPanel.h"

#include "TrovCore/E2ECrypto.h"
#include "TrovCore/TrovAPI.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QtTest>

using BackendTestSupport::wait;

// A pairing link that arrives through the quorrel:// scheme (a second start of the real trov
// hands it to this process, wired as main() wires it) while a different key is stored: the
// shell asks before replacing the key, and keeps working while it asks. This computer is
// signed in to a trov-server, where another device of the group has already sent an entry
// sealed with the key of the link.
class PairingLinkPromptTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cancelKeepsStoredKey();
    void replaceAppliesLinkedKey();

private:
    static void runTrov(const QStringList& arguments);
    static void xdotool(const QStringList& arguments);
    // The replace prompt while it is on screen.
    static QMessageBox* prompt();
    static QAbstractButton* button(QMessageBox* box, const QString& text);
    QByteArray storedKey();
    bool historyHas(const QString& text) const;

    TrovServerFixture m_server;
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<AppDelegate> m_delegate;
    KeychainSyncKeyStore m_keys;
    const SyncKey m_storedKey = E2ECrypto::generateSyncKey();
    const SyncKey m_linkedKey = E2ECrypto::generateSyncKey();
    QString m_link;
    QString m_sealedText;
};

void PairingLinkPromptTest::runTrov(const QStringList& arguments)
{
    QProcess trov;
    trov.start(QStringLiteral(TROV_EXECUTABLE), arguments);
    QVERIFY2(trov.waitForFinished(10000), "the second start did not exit");
    QCOMPARE(trov.exitStatus(), QProcess::NormalExit);
    QCOMPARE(trov.exitCode(), 0);
}

void PairingLinkPromptTest::xdotool(const QStringList& arguments)
{
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), arguments), 0);
}

QMessageBox* PairingLinkPromptTest::prompt()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == u"replaceKeyPrompt" && widget->isVisible())
            return qobject_cast<QMessageBox*>(widget);
    }
    return nullptr;
}

QAbstractButton* PairingLinkPromptTest::button(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* candidate : box->buttons()) {
        if (candidate->text() == text) return candidate;
    }
    return nullptr;
}

QByteArray PairingLinkPromptTest::storedKey()
{
    // A store of its own reads the Secret Service, not what an earlier read kept.
    KeychainSyncKeyStore fresh;
    const auto stored = wait(fresh.load());
    if (!stored || !stored->has_value()) return {};
    return (*stored)->view().toByteArray();
}

bool PairingLinkPromptTest::historyHas(const QString& text) const
{
    const QList<HistoryItem> items = m_delegate->historyStore()->items();
    return std::any_of(items.cbegin(), items.cend(), [&text](const HistoryItem& item) { return item.text == text; });
}

void PairingLinkPromptTest::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs the X server of the test session");
    // Two sign-ins of one address in a row: no pause between mails.
    QVERIFY(m_server.start({QStringLiteral("--mail-interval"), QStringLiteral("0")}));
    m_home = std::make_unique<TestHome>();
    const QString runtime = m_home->path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    qputenv("SUPABASE_URL", m_server.url().toUtf8());
    qputenv("SUPABASE_ANON_KEY", m_server.anonKey().toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
    QVERIFY(wait(m_keys.save(m_storedKey.view())));

    m_instance = std::make_unique<SingleInstance>();
    QVERIFY(m_instance->listen());
    m_delegate = std::make_unique<AppDelegate>();
    connect(m_instance.get(), &SingleInstance::argumentsReceived, m_delegate.get(),
            &AppDelegate::handleForwardedArguments);
    m_delegate->start();
    const QString email = QStringLiteral("prompt@example.test");
    QVERIFY(AccountTestSupport::signInThroughLink(*m_delegate->authService(), m_server, email));
    ClipboardManager* manager = m_delegate->clipboardManager();
    QTRY_VERIFY_WITH_TIMEOUT(manager->isConnected(), 15000);

    // The group this computer is asked to join has already sent something.
    const auto peer = BackendTestSupport::api(m_server);
    const auto session = BackendTestSupport::signIn(*peer, m_server, email);
    QVERIFY(session);
    m_sealedText = QStringLiteral("sealed with the linked key ") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    ClipboardEntry entry;
    entry.id = QUuid::createUuid();
    entry.user_id = session->userId();
    entry.content = *E2ECrypto::encrypt(m_sealedText, m_linkedKey.view());
    entry.content_type = QStringLiteral("text/plain");
    entry.device_source = QStringLiteral("Phone");
    QVERIFY(wait(peer->send(entry)));
    m_link = E2ECrypto::pairingURL(m_linkedKey.view())->toString();
}

void PairingLinkPromptTest::cleanupTestCase()
{
    if (m_delegate) {
        wait(m_delegate->authService()->signOut());
        KeychainSyncKeyStore linkKeys(KeychainSyncKeyStore::linkAccount);
        QVERIFY(wait(linkKeys.remove()));
    }
    QVERIFY(wait(m_keys.remove()));
    m_delegate.reset();
    m_instance.reset();
    m_home.reset();
}

void PairingLinkPromptTest::cancelKeepsStoredKey()
{
    runTrov({m_link});
    QTRY_VERIFY(prompt());
    QMessageBox* box = prompt();
    QCOMPARE(box->text(), PairingFlows::replaceKeyPrompt);
    QCOMPARE(box->buttons().size(), 2);
    QVERIFY(button(box, QStringLiteral("Replace")));
    QCOMPARE(static_cast<QAbstractButton*>(box->defaultButton()), button(box, QStringLiteral("Cancel")));
    QCOMPARE(box->escapeButton(), button(box, QStringLiteral("Cancel")));

    // While it asks, the rest of trov answers: a later start opens the panel, which takes typing.
    runTrov({QStringLiteral("--toggle-panel")});
    QTRY_VERIFY(m_delegate->isPanelShown());
    QLineEdit* search = m_delegate->panel()->historyTab()->searchField();
    QTRY_VERIFY(search->hasFocus());
    xdotool({QStringLiteral("type"), QStringLiteral("abc")});
    QTRY_COMPARE(search->text(), QStringLiteral("abc"));
    search->clear();
    m_delegate->closePanel();
    QVERIFY(prompt());

    box->activateWindow();
    QTRY_VERIFY(box->isActiveWindow());
    xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    QTRY_VERIFY(!prompt());
    QCOMPARE(storedKey(), m_storedKey.view().toByteArray());
    QVERIFY(!historyHas(m_sealedText));
}

void PairingLinkPromptTest::replaceAppliesLinkedKey()
{
    runTrov({m_link});
    QTRY_VERIFY(prompt());
    QAbstractButton* replace = button(prompt(), QStringLiteral("Replace"));
    QVERIFY(replace);
    const QPoint centre = replace->mapToGlobal(replace->rect().center());
    xdotool({QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
             QStringLiteral("click"), QStringLiteral("1")});
    QTRY_VERIFY(!prompt());
    QTRY_COMPARE(storedKey(), m_linkedKey.view().toByteArray());
    // As if pasted: the key is in use at once, and what the group sent before now opens.
    ClipboardManager* manager = m_delegate->clipboardManager();
    QTRY_VERIFY_WITH_TIMEOUT(historyHas(m_sealedText), 15000);
    QVERIFY(!manager->needsPairing());
    QVERIFY(!manager->syncKeyRejected());
    QTRY_VERIFY_WITH_TIMEOUT(manager->isConnected(), 15000);
}

QTEST_MAIN(PairingLinkPromptTest)
#include "tst_pairinglinkprompt.moc"
