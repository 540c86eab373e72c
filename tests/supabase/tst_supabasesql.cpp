/*
 * Starts a throwaway PostgreSQL server in a temporary directory, loads the schema, seeds rows for
 * two users and runs a table of SQL statements against them. Each table row pairs a statement with
 * a role and with the output or error it must give. The test slot turns the role into session
 * settings and runs the statement through psql in a transaction that is rolled back, so the cases
 * share the seeded rows but not each other's changes.
 */
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <pwd.h>
#include <unistd.h>

// supabase/trov.sql loaded into a private PostgreSQL cluster (with stand-ins for
// the platform's auth, realtime and storage schemas), then checked under the
// roles the hosted API uses.
class TestSupabaseSql : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void rules_data();
    void rules();

private:
    // An exit code of -1 marks a process that crashed. Both streams are trimmed, so expected
    // values carry no final newline.
    struct Result {
        int exitCode = -1;
        QString out;
        QString err;
    };
    Result run(const QString& program, const QStringList& arguments);
    Result psql(const QString& sql);
    Result psqlFile(const QString& path);

    // Holds the SQL copies, data directory, server log and socket, so the server has to be stopped
    // before the destructor deletes it.
    QTemporaryDir m_dir;
    QString m_bin;
    // Set when the test runs as root; run() then starts programs through runuser.
    bool m_asPostgres = false;
    // Set once pg_ctl has reported a successful start, so that cleanup does not try to stop a
    // server that never ran.
    bool m_started = false;
};

static const QString userA = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
static const QString userB = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002");
static const QString deviceB = QStringLiteral("dddddddd-0000-4000-8000-0000000000b1");
static const QString deviceA2 = QStringLiteral("dddddddd-0000-4000-8000-0000000000a2");

TestSupabaseSql::Result TestSupabaseSql::run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The rules compare parts of error messages, so the programs must not translate them.
    environment.insert("LC_ALL", "C");
    environment.insert("PGTZ", "UTC");
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(m_dir.path());
    if (m_asPostgres)
        process.start("runuser", QStringList{"-u", "postgres", "--", program} + arguments);
    else
        process.start(program, arguments);
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()).trimmed(),
            QString::fromUtf8(process.readAllStandardError()).trimmed()};
}

// Prints bare values without headers or alignment, so that a result such as "1" can be compared
// directly. The -h argument is a directory, which makes psql use the Unix socket there instead of
// TCP.
TestSupabaseSql::Result TestSupabaseSql::psql(const QString& sql)
{
    return run(m_bin + "/psql",
               {"-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", m_dir.path(), "-p", "5432", "-U", "postgres", "-d",
                "postgres", "-c", sql});
}

TestSupabaseSql::Result TestSupabaseSql::psqlFile(const QString& path)
{
    // ON_ERROR_STOP is what makes a broken script visible: without it psql carries on after a
    // failed statement in the file and still exits with 0.
    return run(m_bin + "/psql",
               {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", m_dir.path(), "-p", "5432", "-U", "postgres", "-d",
                "postgres", "-f", path});
}

void TestSupabaseSql::initTestCase()
{
    const QStringList versions = QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // A later match overwrites an earlier one, so with 15 and 16 installed the loop ends on 16.
    // Directories without initdb, such as client-only installations, are passed over.
    for (const QString& version : versions) {
        if (QFileInfo::exists("/usr/lib/postgresql/" + version + "/bin/initdb"))
            m_bin = "/usr/lib/postgresql/" + version + "/bin";
    }
    if (m_bin.isEmpty()) QSKIP("PostgreSQL server binaries are not installed (Debian package postgresql)");
    QVERIFY(m_dir.isValid());
    if (geteuid() == 0) {
        // The server refuses to run as root: run the private cluster as the postgres user.
        if (!getpwnam("postgres")) QSKIP("running as root and there is no postgres user to run the cluster as");
        // From here on run() switches user, but QFile and QProcess::execute below still act as
        // root.
        m_asPostgres = true;
        QCOMPARE(QProcess::execute("chown", {"postgres:", m_dir.path()}), 0);
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The SQL files are read by psql as the postgres user.
        for (const QString& file : {QStringLiteral(TROV_SOURCE_DIR "/tests/supabase/platform-standins.sql"),
                                    QStringLiteral(TROV_SOURCE_DIR "/supabase/trov.sql")})
            QVERIFY(QFile::copy(file, m_dir.path() + "/" + QFileInfo(file).fileName()));
        // The copies were made by root, so ownership is handed over again, this time recursively.
        QCOMPARE(QProcess::execute("chown", {"-R", "postgres:", m_dir.path()}), 0);
    } else {
        // The file names match those of the root branch, because the loading steps below use the
        // same paths for both.
        QVERIFY(QFile::copy(TROV_SOURCE_DIR "/tests/supabase/platform-standins.sql",
                            m_dir.path() + "/platform-standins.sql"));
        QVERIFY(QFile::copy(TROV_SOURCE_DIR "/supabase/trov.sql", m_dir.path() + "/trov.sql"));
    }
    const QString data = m_dir.path() + "/data";
    // Trust authentication lets psql connect as the database user postgres without a password,
    // whatever system user runs the test. Skipping the sync saves time on data that is thrown
    // away.
    Result result =
        run(m_bin + "/initdb", {"-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C", "--no-sync"});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    // The -w option waits until the server accepts connections, so psql can be used right after.
    // The -k directory and the port must match those in psql() and psqlFile(), since both
    // determine the socket's path.
    result = run(m_bin + "/pg_ctl",
                 {"-D", data, "-l", m_dir.path() + "/server.log", "-w", "-t", "60", "-o",
                  "-k " + m_dir.path() + " -c listen_addresses= -p 5432 -F", "start"});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err + result.out));
    m_started = true;

    result = psqlFile(m_dir.path() + "/platform-standins.sql");
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    for (int pass = 0; pass < 2; ++pass) { // a second run must succeed as well
        result = psqlFile(m_dir.path() + "/trov.sql");
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    }
    // Inserted as the superuser, whom row-level security does not restrict, so rows can be created
    // for both users. They are committed and give each user one clipboard row, one device and one
    // message; only B gets a stored object. The counts expected in rules_data() depend on these
    // numbers.
    const QString seed = QString(R"(
        insert into auth.users(id, email) values ('%1', 'a@trov.test'), ('%2', 'b@trov.test');
        insert into public.clipboard(id, user_id, content) values ('c0000000-0000-4000-8000-0000000000a1', '%1', 'a'),
                                                                   ('c0000000-0000-4000-8000-0000000000b1', '%2', 'b');
        insert into public.devices(id, user_id, name) values ('%3', '%2', 'B desk'), ('%4', '%1', 'A laptop');
        insert into realtime.messages(topic, extension) values ('clipboard:%1', 'broadcast'), ('clipboard:%2', 'broadcast');
        insert into storage.objects(bucket_id, name) values ('clipboard-files', '%2/b.trov');
    )")
                             .arg(userA, userB, deviceB, deviceA2);
    result = psql(seed);
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
}

void TestSupabaseSql::cleanupTestCase()
{
    // An immediate stop skips the orderly shutdown, which is acceptable because the data directory
    // is deleted anyway.
    if (m_started) run(m_bin + "/pg_ctl", {"-D", m_dir.path() + "/data", "-m", "immediate", "-w", "stop"});
}

void TestSupabaseSql::rules_data()
{
    QTest::addColumn<QString>("role"); // "A", "B", "anon" or "postgres"
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expected"); // output, or "ERROR:" and a part of the message

    QTest::newRow("insert own row, read it back")
        << "A"
        << "insert into public.clipboard(user_id, content) values ('{A}', 'hello') returning content"
        << "hello";
    // The insert leaves user_id out, so the column default has to supply it; psql prints a true
    // boolean as "t".
    QTest::newRow("user_id defaults to the caller")
        << "A"
        << "insert into public.clipboard(content) values ('x') returning user_id = auth.uid()"
        << "t";
    QTest::newRow("insert for another user") << "A"
                                             << "insert into public.clipboard(user_id, content) values ('{B}', 'x')"
                                             << "ERROR:new row violates row-level security policy";
    // The id prefix selects the two seeded rows, so a policy that let B's row through would give
    // both contents instead of "a".
    QTest::newRow("only own rows visible")
        << "A"
        << "select string_agg(content, ',') from public.clipboard where id::text like 'c0000000%'"
        << "a";
    // Rows hidden by a policy make an update match nothing rather than fail, so the case counts
    // the updated rows instead of expecting an error.
    QTest::newRow("update another user's row") << "A"
                                               << "with u as (update public.clipboard set content = 'x' where content "
                                                  "= 'b' returning 1) select count(*) from u"
                                               << "0";
    QTest::newRow("read all own devices") << "A"
                                          << "select count(*) from public.devices"
                                          << "1";
    QTest::newRow("update own other device")
        << "A"
        << "with u as (update public.devices set pair_wrap = 'w' where id = '{A2}' returning 1) select count(*) from u"
        << "1";
    QTest::newRow("update another user's device") << "A"
                                                  << "with u as (update public.devices set pair_public = 'x' where id "
                                                     "= '{DB}' returning 1) select count(*) from u"
                                                  << "0";
    // A may update this device, but the changed row would belong to B, and it is the new row that
    // gets refused.
    QTest::newRow("move a device to another user") << "A"
                                                   << "update public.devices set user_id = '{B}' where id = '{A2}'"
                                                   << "ERROR:new row violates row-level security policy";
    // A missing table privilege raises an error, whereas a policy alone would just delete no rows.
    QTest::newRow("devices cannot be deleted") << "A"
                                               << "delete from public.devices"
                                               << "ERROR:permission denied for table devices";
    QTest::newRow("anonymous has no grants") << "anon"
                                             << "select count(*) from public.clipboard"
                                             << "ERROR:permission denied for table clipboard";
    QTest::newRow("join own channel") << "A"
                                      << "set realtime.topic to 'clipboard:{A}'; select count(*) from "
                                         "realtime.messages where topic = realtime.topic()"
                                      << "1";
    // The seed holds a message on B's topic, so 0 means that it is hidden, not that it is absent.
    QTest::newRow("join another user's channel") << "A"
                                                 << "set realtime.topic to 'clipboard:{B}'; select count(*) from "
                                                    "realtime.messages where topic = realtime.topic()"
                                                 << "0";
    // A successful insert without a returning clause prints nothing, hence the empty expectation.
    QTest::newRow("send on own channel") << "A"
                                         << "set realtime.topic to 'clipboard:{A}'; insert into "
                                            "realtime.messages(topic, extension) values ('clipboard:{A}', 'broadcast')"
                                         << "";
    QTest::newRow("send on another user's channel")
        << "A"
        << "set realtime.topic to 'clipboard:{B}'; insert into realtime.messages(topic, extension) values "
           "('clipboard:{B}', 'broadcast')"
        << "ERROR:new row violates row-level security policy";
    QTest::newRow("upload into own folder")
        << "A"
        << "insert into storage.objects(bucket_id, name) values ('clipboard-files', '{A}/x.trov')"
        << "";
    QTest::newRow("upload into another folder")
        << "A"
        << "insert into storage.objects(bucket_id, name) values ('clipboard-files', '{B}/x.trov')"
        << "ERROR:new row violates row-level security policy";
    QTest::newRow("another user's objects are invisible")
        << "A"
        << "select count(*) from storage.objects where name like '{B}/%'"
        << "0";
    // Counterpart of the case above: the same query finds the object as B, which shows that A's 0
    // comes from the policy.
    QTest::newRow("owner sees own objects") << "B"
                                            << "select count(*) from storage.objects where name like '{B}/%'"
                                            << "1";
    QTest::newRow("clipboard in the realtime publication")
        << "postgres"
        << "select count(*) from pg_publication_tables where pubname = 'supabase_realtime' and tablename = 'clipboard'"
        << "1";
    // Concatenation turns the boolean into the text "false", not the "f" psql prints for a plain
    // boolean column.
    QTest::newRow("bucket is private with the attachment limit")
        << "postgres"
        << "select public || ',' || file_size_limit from storage.buckets where id = 'clipboard-files'"
        << "false,26214436";
}

void TestSupabaseSql::rules()
{
    QFETCH(QString, role);
    QFETCH(QString, sql);
    QFETCH(QString, expected);
    // The braces are part of each placeholder, so replacing {A} leaves {A2} alone and {B} does not
    // match inside {DB}.
    auto expand = [](QString text) {
        return text.replace("{A}", userA).replace("{B}", userB).replace("{DB}", deviceB).replace("{A2}", deviceA2);
    };
    // Stays empty for "postgres", which keeps the superuser session. A and B share the database
    // role authenticated and differ only in the sub claim, which carries their user id.
    QString preamble;
    if (role == "anon")
        preamble = "set role anon; ";
    else if (role != "postgres")
        preamble =
            QString("set role authenticated; set request.jwt.claims to '{\"sub\":\"%1\",\"role\":\"authenticated\"}'; ")
                .arg(role == "A" ? userA : userB);
    // The rollback restores the seeded state, so cases can run in any order or singly. When a
    // statement fails, the open transaction is discarded as the connection closes.
    const Result result = psql("begin; " + preamble + expand(sql) + "; rollback;");
    if (expected.startsWith("ERROR:")) {
        QVERIFY2(result.exitCode != 0, qPrintable(result.out));
        // Skips the six characters of "ERROR:" and looks for the rest anywhere in the output, so
        // the table name PostgreSQL appends need not be listed.
        QVERIFY2(result.err.contains(expected.mid(6)), qPrintable(result.err));
    } else {
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QCOMPARE(result.out, expand(expected));
    }
}

QTEST_GUILESS_MAIN(TestSupabaseSql)
#include "tst_supabasesql.moc"
