#pragma once

#include <QLoggingCategory>

// Every logging category of the application.
Q_DECLARE_LOGGING_CATEGORY(lcSync) // "quorrel.sync": the local free-text log
Q_DECLARE_LOGGING_CATEGORY(lcDiag) // "quorrel.diag": mirrored diagnostic events
