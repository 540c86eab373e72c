#pragma once

#include <QString>
#include <QStringList>

#include <QCoroTask>

// Exit codes of trov-cli.
enum CliExit { cliDone = 0, cliUsage = 1, cliNotReady = 2, cliServiceError = 3 };

struct CliOptions {
    QString url;
    QString key;
    QString keyFile;
    QStringList command; // the command and its arguments
};

// Runs one command; messages go to stderr, results to stdout.
QCoro::Task<int> runCliCommand(CliOptions options);

QString cliUsageText();
