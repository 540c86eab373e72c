/*
 * Installs the build into a temporary root once, then examines that tree: its file list and
 * permissions, whether the programs start, what they link against, and whether the desktop
 * entries, metainfo and systemd unit pass their validators. The last test builds the Debian
 * package and holds it against the same file list. External tools go through run(), which turns a
 * failed start, crash or timeout into exit code -1. The tests rely on initTestCase having filled
 * m_root and leave its files unchanged, working on copies where they need altered content.
 */
#include "TestHome.h"
#include "platform/LoginItem.h"
#include "platform/SingleInstance.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// What `cmake --install` and `make deb` produce, checked by the tools desktops and Debian use.
class PackagingTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void installedFiles();
    void installedProgramsRun_data();
    void installedProgramsRun();
    void headlessProgramsNeedNoDisplayLibraries();
    void desktopEntries_data();
    void desktopEntries();
    void schemeHandlerFound();
    void metainfoValid();
    void systemdUnitVerifies();
    void debianPackage();

private:
    // The exit code stays -1 unless the process ended normally, so a comparison with 0 also
    // catches programs that could not be started.
    struct Result {
        int exitCode = -1;
        QString output; // stdout and stderr
    };
    // Blocks until the program ends or the timeout passes, two minutes by default. An environment
    // that is passed in replaces the inherited one, so callers start from systemEnvironment() and
    // change single variables.
    static Result run(const QString& program, const QStringList& arguments,
                      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
                      int timeoutMs = 120000);
    // Plain concatenation, so the path must be absolute: /usr/bin/trov under a root /tmp/x gives
    // /tmp/x/usr/bin/trov.
    QString installed(const QString& path) const { return m_root.path() + path; }
    static QStringList fileList(const QString& root);
    static QStringList expectedFiles();

    // Stands in for the file system root during the install; QTemporaryDir deletes it together
    // with the test object.
    QTemporaryDir m_root;
};

PackagingTest::Result PackagingTest::run(const QString& program, const QStringList& arguments,
                                         const QProcessEnvironment& environment, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // Many of these tools write their findings to stderr; merging the channels puts them into the
    // one text that failing checks print.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // waitForFinished is also false when the program is not found. A timed-out process is killed
    // by the QProcess destructor, and its output is replaced by Qt's error text.
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return {-1, process.errorString()};
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
}

// Paths come back relative to the root but with their leading slash: /tmp/x/usr/bin/trov becomes
// /usr/bin/trov, the form expectedFiles uses. Hidden files are included so that stray ones show
// up, while directories are not listed.
QStringList PackagingTest::fileList(const QString& root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files.append(it.next().mid(root.size()));
    // QDirIterator promises no order, and the lists are compared element by element.
    files.sort();
    return files;
}

// The one list that both the install and the Debian package must match exactly. A newly installed
// file has to be added here or both tests fail.
QStringList PackagingTest::expectedFiles()
{
    const QString prefix = QStringLiteral(TROV_INSTALL_PREFIX);
    QStringList files{
        QStringLiteral(TROV_SYSCONFDIR "/default/trov-server"),
        prefix + QStringLiteral("/bin/trov"),
        prefix + QStringLiteral("/bin/trov-cli"),
        prefix + QStringLiteral("/bin/trov-server"),
        prefix + QStringLiteral("/lib/systemd/system/trov-server.service"),
        prefix + QStringLiteral("/share/applications/trov.desktop"),
        prefix + QStringLiteral("/share/doc/trov/README.md"),
        prefix + QStringLiteral("/share/doc/trov/changelog.Debian.gz"),
        prefix + QStringLiteral("/share/doc/trov/copyright"),
        prefix + QStringLiteral("/share/gnome-shell/extensions/trov@quorrel.com/extension.js"),
        prefix + QStringLiteral("/share/gnome-shell/extensions/trov@quorrel.com/metadata.json"),
        prefix + QStringLiteral("/share/icons/hicolor/scalable/apps/trov.svg"),
        prefix + QStringLiteral("/share/icons/hicolor/symbolic/apps/trov-symbolic.svg"),
        prefix + QStringLiteral("/share/lintian/overrides/trov"),
        prefix + QStringLiteral("/share/man/man1/trov.1.gz"),
        prefix + QStringLiteral("/share/man/man1/trov-cli.1.gz"),
        prefix + QStringLiteral("/share/man/man1/trov-server.1.gz"),
        prefix + QStringLiteral("/share/metainfo/com.quorrel.Trov.metainfo.xml"),
        prefix + QStringLiteral("/share/trov/backend.local.json"),
    };
    files.sort();
    return files;
}

void PackagingTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // CMake puts DESTDIR in front of absolute install paths, so the files land in m_root and the
    // machine's own directories stay untouched.
    environment.insert(QStringLiteral("DESTDIR"), m_root.path());
    const Result result =
        run(QStringLiteral(CMAKE_COMMAND), {QStringLiteral("--install"), QStringLiteral(TROV_BINARY_DIR)}, environment);
    // Qt Test skips the test functions when initTestCase fails, so they do not run against an
    // incomplete tree.
    QVERIFY2(result.exitCode == 0, qPrintable(result.output));
}

void PackagingTest::installedFiles()
{
    // An exact comparison: a file too many fails just like a missing one.
    QCOMPARE(fileList(m_root.path()), expectedFiles());
    for (const QString& program : {QStringLiteral("trov"), QStringLiteral("trov-cli"), QStringLiteral("trov-server")})
        QVERIFY(QFileInfo(installed(QStringLiteral(TROV_INSTALL_PREFIX "/bin/") + program)).isExecutable());
    // The environment file takes the mail password.
    QCOMPARE(QFile::permissions(installed(QStringLiteral(TROV_SYSCONFDIR "/default/trov-server"))),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    QFile defaults(installed(QStringLiteral(TROV_INSTALL_PREFIX "/share/trov/backend.local.json")));
    QVERIFY(defaults.open(QIODevice::ReadOnly));
    QJsonParseError error;
    const QJsonObject keys = QJsonDocument::fromJson(defaults.readAll(), &error).object();
    // A document that failed to parse yields an empty object, so the parse error is checked first
    // to give the clearer message.
    QCOMPARE(error.error, QJsonParseError::NoError);
    // QJsonObject returns its keys sorted, hence the alphabetical order here. The values are not
    // looked at.
    QCOMPARE(keys.keys(),
             QStringList({QStringLiteral("SUPABASE_ANON_KEY"), QStringLiteral("SUPABASE_URL"),
                          QStringLiteral("TROV_SERVICE_URL")}));
}

void PackagingTest::installedProgramsRun_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("answer");
    // The closing newline makes the version match to its end: an expected 1.2 would not accept
    // 1.2.1.
    QTest::newRow("trov") << "trov"
                          << "--version"
                          << "Trov " TROV_VERSION "\n";
    QTest::newRow("trov-server") << "trov-server"
                                 << "--help"
                                 << "--smtp";
    // Started without arguments, the command line tool must print text that mentions its sign-in
    // command.
    QTest::newRow("trov-cli") << "trov-cli"
                              << ""
                              << "sign-in";
}

// From the installed path, without a display.
void PackagingTest::installedProgramsRun()
{
    QFETCH(QString, program);
    QFETCH(QString, argument);
    QFETCH(QString, answer);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With no DISPLAY set, a program that insists on connecting to an X server would fail here
    // instead of using the developer's session.
    environment.remove(QStringLiteral("DISPLAY"));
    // An empty argument becomes an empty list; passing it on would hand the program one empty
    // string as its first argument.
    const Result result = run(installed(QStringLiteral(TROV_INSTALL_PREFIX "/bin/") + program),
                              argument.isEmpty() ? QStringList() : QStringList{argument}, environment);
    // The exit code is not compared, only the text. A program that cannot start or hangs still
    // fails, since run() then returns Qt's error text without the answer.
    QVERIFY2(result.output.contains(answer), qPrintable(result.output));
}

// The command line and the server run on machines without a display: none of the libraries they
// load may pull Qt Gui, X11 or XCB onto them.
void PackagingTest::headlessProgramsNeedNoDisplayLibraries()
{
    // readelf -d prints the dynamic section, where each directly linked library has a line marked
    // (NEEDED).
    for (const QString& program : {QStringLiteral("trov-cli"), QStringLiteral("trov-server")}) {
        const Result result =
            run(QStringLiteral("readelf"),
                {QStringLiteral("-d"), installed(QStringLiteral(TROV_INSTALL_PREFIX "/bin/") + program)});
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
        // Guards the loop below against passing for nothing: if readelf listed no libraries, the
        // search for forbidden ones would find none either.
        QVERIFY2(result.output.contains(QStringLiteral("libQt6Core.so")), qPrintable(result.output));
        for (const QString& line : result.output.split(u'\n')) {
            // Other entries, such as search paths, may contain similar names without being a
            // dependency.
            if (!line.contains(QStringLiteral("(NEEDED)"))) continue;
            for (const QString& display :
                 {QStringLiteral("libQt6Gui"), QStringLiteral("libX11"), QStringLiteral("libxcb")})
                QVERIFY2(!line.contains(display), qPrintable(program + QStringLiteral(": ") + line.trimmed()));
        }
    }
}

// The rows stand for the three places a desktop entry comes from: the installed file, the one
// UrlSchemeHandler writes and the one LoginItem writes. The same validator runs on each.
void PackagingTest::desktopEntries_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("installed") << "installed";
    QTest::newRow("url handler of a build tree") << "handler";
    QTest::newRow("autostart") << "autostart";
}

void PackagingTest::desktopEntries()
{
    QFETCH(QString, which);
    // Created before the entries are written, as the handler's entry is looked for below this
    // home.
    TestHome home;
    QString path;
    if (which == u"installed") {
        path = installed(QStringLiteral(TROV_INSTALL_PREFIX "/share/applications/trov.desktop"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // The newlines on both sides make these whole-line matches, so an Exec line with further
        // arguments would not pass.
        for (const char* line : {"\nExec=trov %u\n", "\nMimeType=x-scheme-handler/quorrel;\n", "\nIcon=trov\n"})
            QVERIFY2(text.contains(line), line);
    } else if (which == u"handler") {
        UrlSchemeHandler::install();
        path = home.path() + QStringLiteral("/.local/share/applications/trov-url-handler.desktop");
    } else {
        QVERIFY(LoginItem::setEnabled(true));
        path = LoginItem::autostartFile();
    }
    QVERIFY(QFileInfo::exists(path));
    const Result result = run(QStringLiteral("desktop-file-validate"), {path});
    QCOMPARE(result.exitCode, 0);
    // The validator can print warnings and still exit with 0, so its output has to be empty as
    // well.
    QVERIFY2(result.output.isEmpty(), qPrintable(result.output));
}

// What a desktop asks after the package is installed and dpkg's trigger has run
// update-desktop-database: which application opens quorrel:// links.
void PackagingTest::schemeHandlerFound()
{
    QTemporaryDir home;
    const QString applications = home.path() + QStringLiteral("/share/applications");
    QVERIFY(QDir().mkpath(applications));
    QVERIFY(QFile::copy(installed(QStringLiteral(TROV_INSTALL_PREFIX "/share/applications/trov.desktop")),
                        applications + QStringLiteral("/trov.desktop")));
    // Builds the cache that maps MIME types to desktop entries from their MimeType lines; gio
    // reads it below.
    QCOMPARE(run(QStringLiteral("update-desktop-database"), {applications}).exitCode, 0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Home, configuration and data paths are all redirected into the temporary folder, so neither
    // the user's chosen defaults nor other installed applications can influence the answer.
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_DIRS"), home.path() + QStringLiteral("/config-dirs"));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), home.path() + QStringLiteral("/share"));
    // The entry says Exec=trov without a path, and GIO drops entries whose program it cannot find.
    // The installed bin folder therefore goes in front; the colon that separates it from the old
    // PATH is part of the literal.
    environment.insert(QStringLiteral("PATH"),
                       installed(QStringLiteral(TROV_INSTALL_PREFIX "/bin:"))
                           + environment.value(QStringLiteral("PATH")));
    const Result result =
        run(QStringLiteral("gio"), {QStringLiteral("mime"), QStringLiteral("x-scheme-handler/quorrel")}, environment);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(
        result.output.contains(QStringLiteral("Default application for “x-scheme-handler/quorrel”: trov.desktop\n")),
        qPrintable(result.output));
}

void PackagingTest::metainfoValid()
{
    // --no-net stops the validator from checking links online, so the result does not depend on a
    // connection.
    const Result result =
        run(QStringLiteral("appstreamcli"),
            {QStringLiteral("validate"), QStringLiteral("--no-net"),
             installed(QStringLiteral(TROV_INSTALL_PREFIX "/share/metainfo/com.quorrel.Trov.metainfo.xml"))});
    QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    QVERIFY2(result.output.contains(QStringLiteral("Validation was successful")), qPrintable(result.output));
}

// systemd-analyze also checks that the program exists, at its path on this machine: the copy
// checked names the installed one, everything else as installed.
void PackagingTest::systemdUnitVerifies()
{
    QFile unit(installed(QStringLiteral(TROV_INSTALL_PREFIX "/lib/systemd/system/trov-server.service")));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(unit.readAll());
    // Strings enclosed in newlines must match whole lines; the last is a piece of the ExecStart
    // line. The minus after EnvironmentFile= tells systemd to carry on when that file is missing.
    // The ${...} names stay literal here because systemd expands them when it starts the service.
    for (const QString& line :
         {QStringLiteral("\nDynamicUser=yes\n"), QStringLiteral("\nStateDirectory=trov-server\n"),
          QStringLiteral("\nEnvironmentFile=-" TROV_SYSCONFDIR "/default/trov-server\n"),
          QStringLiteral("\nProtectSystem=strict\n"), QStringLiteral("\nNoNewPrivileges=yes\n"),
          QStringLiteral(" --data /var/lib/trov-server --host ${TROV_SERVER_HOST} --port ${TROV_SERVER_PORT} ")})
        QVERIFY2(text.contains(line), qPrintable(line));
    const QString program = QStringLiteral(TROV_INSTALL_PREFIX "/bin/trov-server");
    // The space after the program shows that the path ends there, and the match guarantees that
    // the replacement below finds something to replace.
    QVERIFY(text.contains(QStringLiteral("ExecStart=") + program + u' '));
    // With a prefix of /usr, ExecStart=/usr/bin/trov-server becomes ExecStart= followed by the
    // temporary root and /usr/bin/trov-server.
    text.replace(QStringLiteral("ExecStart=") + program, QStringLiteral("ExecStart=") + installed(program));
    QTemporaryDir folder;
    // The copy keeps the .service suffix, from which systemd tells the type of unit.
    QFile copy(folder.path() + QStringLiteral("/trov-server.service"));
    QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(text.toUtf8()) > 0);
    // Flushes the text to disk before systemd-analyze opens the file.
    copy.close();
    const Result result = run(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), copy.fileName()});
    QCOMPARE(result.exitCode, 0);
    // It reports problems such as unknown keys or bad values on its output but still succeeds.
    QVERIFY2(result.output.isEmpty(), qPrintable(result.output));
}

void PackagingTest::debianPackage()
{
    QTemporaryDir output;
    // Packs from the build tree's CPack configuration; -B sends the result to the temporary folder
    // instead of the build tree.
    Result result = run(QStringLiteral(CPACK_COMMAND),
                        {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                         QStringLiteral(TROV_BINARY_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), output.path()});
    QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    const QStringList packages = QDir(output.path()).entryList({QStringLiteral("trov_*.deb")});
    // Exactly one package is expected, which also makes sure that first() below has an element.
    QCOMPARE(packages.size(), 1);
    const QString deb = output.path() + u'/' + packages.first();

    // The same files as the install, all owned by root.
    const Result contents = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--contents"), deb});
    QCOMPARE(contents.exitCode, 0);
    QStringList files;
    for (const QString& line : contents.output.split(u'\n', Qt::SkipEmptyParts)) {
        // Directories begin with d in this listing and are left out, as fileList leaves them out
        // of the install.
        if (line.startsWith(u'd')) continue;
        QVERIFY2(line.contains(QStringLiteral(" root/root ")), qPrintable(line));
        // Takes what follows the first " ./" and restores the slash: a line ending in "
        // ./usr/bin/trov" gives usr/bin/trov, then /usr/bin/trov.
        files.append(line.section(QStringLiteral(" ./"), 1).prepend(u'/'));
    }
    files.sort();
    QCOMPARE(files, expectedFiles());

    // Dependencies found by dpkg-shlibdeps from the programs themselves.
    const Result depends = run(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb, QStringLiteral("Depends")});
    // The name must be followed directly by a minimum version, so a bare dependency without a
    // bound does not pass.
    for (const QString& library :
         {QStringLiteral("libqt6core6"), QStringLiteral("libqt6widgets6"), QStringLiteral("libcurl4"),
          QStringLiteral("libssl3"), QStringLiteral("libqt6keychain1")})
        QVERIFY2(depends.output.contains(library + QStringLiteral(" (>= ")), qPrintable(depends.output));

    result = run(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error,warning"), deb});
    QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    // Lintian begins a finding with its level. The search is for a level after a newline, and
    // startsWith covers the first line, which has none before it.
    for (const QString& level : {QStringLiteral("E: "), QStringLiteral("W: ")})
        QVERIFY2(!result.output.contains(u'\n' + level) && !result.output.startsWith(level), qPrintable(result.output));
}

QTEST_GUILESS_MAIN(PackagingTest)
#include "tst_packaging.moc"
