#pragma once

// Turns SIGTERM and SIGINT into an orderly QCoreApplication::quit(), so that the quit
// handlers (diagnostics among them) run. Call once, after the application object exists.
namespace UnixSignals {
void quitOnTermination();
} // namespace UnixSignals
