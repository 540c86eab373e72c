#pragma once

#include <QLoggingCategory>

// Every logging category of the application.
Q_DECLARE_LOGGING_CATEGORY(lcSync)      // "quorrel.sync": the local free-text log
Q_DECLARE_LOGGING_CATEGORY(lcDiag)      // "quorrel.diag": mirrored diagnostic events
Q_DECLARE_LOGGING_CATEGORY(lcPaste)     // "quorrel.paste": the steps of a synthesized paste, debug only
Q_DECLARE_LOGGING_CATEGORY(lcShortcuts) // "quorrel.shortcuts": global shortcuts handed to the desktop
