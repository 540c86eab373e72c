/*
 * Turns a command line into a LaunchRequest and a LaunchRequest back into arguments, so that one
 * start of the program can hand its request to another. Both directions and the help text read the
 * same option table, which keeps written and parsed names equal. Parsing itself neither prints nor
 * exits; parseOrExit() tries it first and lets Qt answer on the terminal only when it gave no
 * request.
 */
#include "CommandLine.h"

#include "TrovCore/Identifiers.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdlib>

namespace {

// An action carried in a LaunchRequest needs a row in the table of these: without one,
// optionName() is empty and arguments() writes a bare "--", which the parser reads as the end of
// the options.
struct ActionOption {
    HotKeyAction action;
    const char* name;
    const char* description;
};

// The names desktops bind; their order is the order of --help.
constexpr ActionOption actionOptions[] = {
    {HotKeyAction::pasteMenu, "paste-menu", "Open the paste menu at the pointer."},
    {HotKeyAction::showMain, "toggle-panel", "Open the Trov panel, or close it when it is open."},
    {HotKeyAction::clearHistory, "clear-history", "Delete all unpinned history items."},
    {HotKeyAction::plainPaste, "paste-plain", "Paste the clipboard as plain text."},
};

// How a start hands its activation token to the running instance; not for users.
constexpr const char* activationTokenOption = "activation-token";

void configure(QCommandLineParser& parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Clipboard history with end-to-end encrypted sync.\n"
                       "With an action, a running Trov does it (Trov starts first when none runs)."));
    parser.addHelpOption();
    parser.addVersionOption();
    for (const ActionOption& option : actionOptions)
        parser.addOption(QCommandLineOption(QString::fromLatin1(option.name), QString::fromLatin1(option.description)));
    QCommandLineOption token(QString::fromLatin1(activationTokenOption), QStringLiteral("Focus token."),
                             QStringLiteral("token"));
    token.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(token);
    parser.addPositionalArgument(QStringLiteral("url"),
                                 QStringLiteral("A quorrel:// link to open (sign-in or pairing)."),
                                 QStringLiteral("[url...]"));
}

} // namespace

QString CommandLine::optionName(HotKeyAction action)
{
    for (const ActionOption& option : actionOptions)
        if (option.action == action) return QString::fromLatin1(option.name);
    return {};
}

QString CommandLine::optionDescription(HotKeyAction action)
{
    for (const ActionOption& option : actionOptions)
        if (option.action == action) return QString::fromLatin1(option.description);
    return {};
}

QStringList LaunchRequest::arguments() const
{
    QStringList result;
    for (HotKeyAction action : actions) result.append(QStringLiteral("--") + CommandLine::optionName(action));
    for (const QUrl& url : urls) result.append(QString::fromUtf8(url.toEncoded()));
    // The two-argument arg() fills both places in one pass, so a token that itself contains "%1"
    // stays unchanged. Token abc becomes --activation-token=abc.
    if (!activationToken.isEmpty())
        result.append(QStringLiteral("--%1=%2").arg(QLatin1String(activationTokenOption), activationToken));
    return result;
}

std::optional<LaunchRequest> CommandLine::parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    configure(parser);
    // parse() only records help and version, so they are checked here and end like a mistake, in
    // nullopt.
    if (!parser.parse(arguments) || parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("version")))
        return std::nullopt;
    LaunchRequest request;
    // optionNames() keeps the order and the repeats of the command line: --paste-plain
    // --paste-menu gives plainPaste, then pasteMenu.
    for (const QString& name : parser.optionNames())
        for (const ActionOption& option : actionOptions)
            if (name == QLatin1String(option.name)) request.actions.append(option.action);
    request.activationToken = parser.value(QString::fromLatin1(activationTokenOption));
    for (const QString& argument : parser.positionalArguments()) {
        // Strict mode makes a malformed link invalid instead of repairing it; it is then dropped
        // without failing the request.
        const QUrl url = QUrl::fromEncoded(argument.toUtf8(), QUrl::StrictMode);
        if (url.isValid() && url.scheme() == Identifiers::urlScheme) request.urls.append(url);
    }
    return request;
}

LaunchRequest CommandLine::parseOrExit(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    if (auto request = parse(arguments)) return *request;
    // QCommandLineParser prints help, version and errors through an application object; a
    // QCoreApplication needs no display.
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    configure(parser);
    parser.process(application);
    // process() exits by itself for help, version and errors; this covers its return, as there is
    // no request to give back.
    std::exit(EXIT_FAILURE);
}
