#pragma once

#include "QuorrelCore/HotKeyAction.h"

#include <QList>
#include <QStringList>
#include <QUrl>

#include <optional>

// What one start of trov asks for: shortcut actions to run, in the order given, and
// quorrel:// links to open.
struct LaunchRequest {
    QList<HotKeyAction> actions;
    QList<QUrl> urls;
    // The desktop's token that lets the panel take the focus (xdg-activation), when one came with
    // the start; passed on to the running instance.
    QString activationToken;

    // The same request as arguments (without the program name), for the running instance.
    QStringList arguments() const;
    bool operator==(const LaunchRequest&) const = default;
};

namespace CommandLine {

// "paste-menu", "toggle-panel", "clear-history", "paste-plain".
QString optionName(HotKeyAction action);
// What the option does, as --help says it.
QString optionDescription(HotKeyAction action);
// Parses a full command line (the program name first). Arguments that are neither options nor
// quorrel:// links are ignored; unknown options, --help and --version give no request.
std::optional<LaunchRequest> parse(const QStringList& arguments);
// For main(): answers --help, --version and mistakes on the terminal in the usual form and
// ends the process, before any display is opened; otherwise the request.
LaunchRequest parseOrExit(int argc, char* argv[]);

} // namespace CommandLine
