#include "settings/Config.h"
#include "history/HistoryStore.h"
#include "TestHome.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeData>
#include <QtTest>

#include <sys/stat.h>

namespace {

int mode(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    return int(info.st_mode & 0777);
}

QByteArray png(int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QJsonArray readHistoryFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).array();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestHistoryStore : public QObject {
    Q_OBJECT
    std::unique_ptr<TestHome> home;
    std::unique_ptr<Config> config;
    QDateTime now;

    std::unique_ptr<HistoryStore> makeStore()
    {
        return std::make_unique<HistoryStore>(*config, home->dataDirectory(), [this] { return now; });
    }

private Q_SLOTS:
    void init()
    {
        home = std::make_unique<TestHome>();
        config = std::make_unique<Config>(home->configFile());
        now = QDateTime(QDate(2024, 5, 1), QTime(9, 30, 0, 456), QTimeZone::utc());
    }
    void cleanup()
    {
        config.reset();
        home.reset();
    }

    void firstStartCreatesPrivateFolders()
    {
        auto store = makeStore();
        QVERIFY(store->items().isEmpty());
        QCOMPARE(mode(home->dataDirectory()), 0700);
        QCOMPARE(mode(store->imagesDirectory()), 0700);
        QVERIFY(!QFile::exists(store->historyFile()));

        store->recordText(QStringLiteral("hello"), QStringLiteral("Studio"));
        store->waitForWrites();
        QCOMPARE(mode(store->historyFile()), 0600);
        QVERIFY(!QFile::exists(store->historyFile() + QStringLiteral(".tmp")));
        const QJsonArray saved = readHistoryFile(store->historyFile());
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved[0][QStringLiteral("text")].toString(), QStringLiteral("hello"));
        QCOMPARE(saved[0][QStringLiteral("createdAt")].toString(), QStringLiteral("2024-05-01T09:30:00Z"));
    }

    void unfinishedWriteOfEarlierRunIsRemoved()
    {
        makeStore()->recordText(QStringLiteral("kept"), QStringLiteral("A"));
        const QString temporary = home->dataDirectory() + QStringLiteral("/history.json.tmp");
        writeFile(temporary, "[{\"id\":\"0A3D");
        auto store = makeStore();
        QVERIFY(!QFile::exists(temporary));
        QCOMPARE(store->items().size(), 1);
        QCOMPARE(store->items().first().text, QStringLiteral("kept"));
    }

    void existingFolderIsTightened()
    {
        QVERIFY(QDir().mkpath(home->dataDirectory() + QStringLiteral("/history-images")));
        QFile::setPermissions(home->dataDirectory() + QStringLiteral("/history-images"),
                              QFileDevice::Permissions(0x7777));
        auto store = makeStore();
        QCOMPARE(mode(store->imagesDirectory()), 0700);
    }

    void reloadKeepsOrderWithWholeSeconds()
    {
        {
            auto store = makeStore();
            store->recordText(QStringLiteral("one"), QStringLiteral("A"));
            now = now.addSecs(5);
            store->recordFile(QStringLiteral("/home/user/report.pdf"), QStringLiteral("A"));
            store->recordImage(png(4, 3, Qt::red), QSizeF(4.7, 3.2), QStringLiteral("B"));
        }
        auto reloaded = makeStore();
        QCOMPARE(reloaded->items().size(), 3);
        const HistoryItem& image = reloaded->items()[0];
        QCOMPARE(image.kind, HistoryItemKind::image);
        QCOMPARE(image.text, QStringLiteral("Image 4x3"));
        QCOMPARE(image.contentHash->size(), 64);
        QCOMPARE(*image.imageFileName, canonicalUpperUuid(image.id) + QStringLiteral(".png"));
        QCOMPARE(mode(reloaded->imagePath(image)), 0600);
        QCOMPARE(reloaded->items()[1].text, QStringLiteral("/home/user/report.pdf"));
        QCOMPARE(reloaded->items()[2].createdAt, QDateTime(QDate(2024, 5, 1), QTime(9, 30, 0), QTimeZone::utc()));
    }

    void whiteSpaceTextIsIgnored()
    {
        auto store = makeStore();
        QSignalSpy changed(store.get(), &HistoryStore::itemsChanged);
        store->recordText(QStringLiteral(" \n\t "), QStringLiteral("A"));
        QCOMPARE(changed.count(), 0);
        QVERIFY(!QFile::exists(store->historyFile()));
    }

    void duplicateImagePrunesOlderFile()
    {
        auto store = makeStore();
        const QByteArray bytes = png(8, 8, Qt::blue);
        store->recordImage(bytes, QSizeF(8, 8), QStringLiteral("A"));
        store->recordImage(bytes, QSizeF(16, 16), QStringLiteral("A"));
        store->waitForWrites();
        QCOMPARE(store->items().size(), 1);
        QCOMPARE(QDir(store->imagesDirectory()).entryList(QDir::Files), QStringList{*store->items()[0].imageFileName});

        store->setItems(togglingPinned(store->items()[0].id, store->items()));
        store->persist();
        store->recordImage(bytes, QSizeF(8, 8), QStringLiteral("A"));
        store->waitForWrites();
        QCOMPARE(QDir(store->imagesDirectory()).entryList(QDir::Files).size(), 1);
    }

    void pruneTouchesOnlyPng()
    {
        QVERIFY(QDir().mkpath(home->dataDirectory() + QStringLiteral("/history-images")));
        writeFile(home->dataDirectory() + QStringLiteral("/history-images/notes.txt"), "keep");
        writeFile(home->dataDirectory() + QStringLiteral("/history-images/STRAY.PNG"), "x");
        auto store = makeStore();
        QCOMPARE(QDir(store->imagesDirectory()).entryList(QDir::Files), QStringList{QStringLiteral("notes.txt")});
    }

    void removeDeletesImage()
    {
        auto store = makeStore();
        store->recordImage(png(2, 2, Qt::green), QSizeF(2, 2), QStringLiteral("A"));
        store->recordText(QStringLiteral("text"), QStringLiteral("A"));
        const HistoryItem image = store->items()[1];
        store->remove(image.id);
        store->waitForWrites();
        QCOMPARE(store->items().size(), 1);
        QVERIFY(!QFile::exists(store->imagePath(image)));
        QCOMPARE(readHistoryFile(store->historyFile()).size(), 1);
    }

    void clearRemovesEverything()
    {
        auto store = makeStore();
        store->recordImage(png(2, 2, Qt::green), QSizeF(2, 2), QStringLiteral("A"));
        store->recordText(QStringLiteral("text"), QStringLiteral("A"));
        writeFile(store->imagesDirectory() + QStringLiteral("/other.txt"), "x");
        store->clear();
        store->waitForWrites();
        QVERIFY(store->items().isEmpty());
        QVERIFY(!QFile::exists(store->historyFile()));
        QVERIFY(QDir(store->imagesDirectory()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        QVERIFY(makeStore()->items().isEmpty());
    }

    void clearUnpinnedKeepsPinnedImages()
    {
        auto store = makeStore();
        store->recordImage(png(2, 2, Qt::green), QSizeF(2, 2), QStringLiteral("A"));
        store->recordText(QStringLiteral("text"), QStringLiteral("A"));
        store->setItems(togglingPinned(store->items()[1].id, store->items()));
        store->clearUnpinned();
        store->waitForWrites();
        QCOMPARE(store->items().size(), 1);
        QVERIFY(QFile::exists(store->imagePath(store->items()[0])));
        QCOMPARE(readHistoryFile(store->historyFile()).size(), 1);
    }

    void limitFromConfig()
    {
        config->setHistoryLimit(10);
        auto store = makeStore();
        for (int i = 0; i < 15; ++i) store->recordText(QString::number(i), QStringLiteral("A"));
        QCOMPARE(store->items().size(), 10);
        QCOMPARE(store->items().first().text, QStringLiteral("14"));
    }

    void unreadableFileIsKeptBeforeOverwrite_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("unknown kind") << QByteArray(
            "[{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"kind\":\"video\",\"text\":\"a\",\"sourceDevice\":"
            "\"M\",\"createdAt\":\"2024-05-01T09:30:00Z\"}]");
        QTest::newRow("not json") << QByteArray("{{{");
        QTest::newRow("object, not list") << QByteArray("{}");
        QTest::newRow("image outside folder") << QByteArray(
            "[{\"id\":\"6F9619FF-8B86-D011-B42D-00C04FC964FF\",\"kind\":\"image\",\"text\":\"a\",\"imageFileName\":\".."
            "/../x.png\",\"sourceDevice\":\"M\",\"createdAt\":\"2024-05-01T09:30:00Z\"}]");
    }
    void unreadableFileIsKeptBeforeOverwrite()
    {
        QFETCH(QByteArray, content);
        QVERIFY(QDir().mkpath(home->dataDirectory()));
        writeFile(home->dataDirectory() + QStringLiteral("/history.json"), content);
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Failed to load clipboard history: ")));
        auto store = makeStore();
        QVERIFY(store->items().isEmpty());
        QTest::ignoreMessage(
            QtInfoMsg,
            QRegularExpression(QStringLiteral("^Unreadable clipboard history kept as history.json.corrupt-")));
        store->recordText(QStringLiteral("new"), QStringLiteral("A"));
        store->waitForWrites();
        const QString keptName = QStringLiteral("history.json.corrupt-%1").arg(now.toSecsSinceEpoch());
        QFile kept(home->dataDirectory() + u'/' + keptName);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), content);
        QCOMPARE(mode(kept.fileName()), 0600);
        QCOMPARE(readHistoryFile(store->historyFile()).size(), 1);
    }

    void persistFailureKeepsMemory()
    {
        auto store = makeStore();
        store->recordText(QStringLiteral("first"), QStringLiteral("A"));
        store->waitForWrites();
        // A folder in place of the temporary file makes the write fail.
        QVERIFY(QDir().mkpath(store->historyFile() + QStringLiteral(".tmp")));
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Failed to persist clipboard history: ")));
        store->recordText(QStringLiteral("second"), QStringLiteral("A"));
        store->waitForWrites();
        QCOMPARE(store->items().size(), 2);
        QCOMPARE(readHistoryFile(store->historyFile()).size(), 1);
    }

    void ignoredPasteboards_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("ignored");
        QTest::newRow("concealed") << "org.nspasteboard.ConcealedType" << QByteArray() << true;
        QTest::newRow("transient") << "org.nspasteboard.TransientType" << QByteArray() << true;
        QTest::newRow("kde secret") << "x-kde-passwordManagerHint" << QByteArray("secret") << true;
        QTest::newRow("kde other hint") << "x-kde-passwordManagerHint" << QByteArray("none") << false;
        QTest::newRow("plain") << "text/html" << QByteArray("<b>x</b>") << false;
    }
    void ignoredPasteboards()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, value);
        QFETCH(bool, ignored);
        QMimeData data;
        data.setText(QStringLiteral("secret text"));
        data.setData(format, value);
        QCOMPARE(HistoryStore::shouldIgnorePasteboard(&data), ignored);
    }
};

QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_historystore.moc"
