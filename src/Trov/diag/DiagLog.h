#pragma once

#include "DiagEngine.h"

#include "QuorrelCore/DiagSanitizer.h"

#include "LogCategories.h"
#include <QString>
#include <QUrl>

class Config;

// An error of the backend's REST interface: an optional machine code and a message.
struct DiagRestError {
    QString type = QStringLiteral("BackendRESTError");
    std::optional<QString> code;
    QString message;
};

namespace DiagLog {

// The one process-wide engine, created on first use.
DiagEngine& engine();

// Fields every failure event carries for an error.
DiagFields errorFields(const DiagError& error);
DiagFields errorFields(const DiagRestError& error);
// The text a local log line shows for an error.
QString describe(const DiagError& error);
QString describe(const DiagRestError& error);

QString appVersion(); // the application's version, or "dev"
QString appBuild();   // the build number, or "dev"
QString osVersion();  // "Linux x.y.z"
// The product name from DMI, or "PC".
QString hardwareModel(const QString& dmiFile = QStringLiteral("/sys/class/dmi/id/product_name"));
// "<service URL>/api/diag" when TROV_SERVICE_URL (environment, else backend.local.json)
// names an acceptable address; empty otherwise.
QUrl endpoint();
QUrl endpointFor(const QString& serviceURL);

// Application start: starts the engine with the configured switch, notice flag and device
// name, records "app.launch", follows the diagnostics setting, and on quit records
// "app.terminate" and moves pending events to disk.
void startForApplication(const Config& config);

} // namespace DiagLog
