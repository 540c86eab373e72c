#include "LogCategories.h"

Q_LOGGING_CATEGORY(lcSync, "quorrel.sync")
Q_LOGGING_CATEGORY(lcDiag, "quorrel.diag")
Q_LOGGING_CATEGORY(lcPaste, "quorrel.paste", QtInfoMsg)
Q_LOGGING_CATEGORY(lcShortcuts, "quorrel.shortcuts")
