#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

class AuthService;
class Clipboard;
class Config;
class HistoryStore;
class NetworkWatcher;
class QObject;
class SyncKeyStoring;
class UserDefaults;
class WakeWatcher;

// Every interval and bound of the sync engine. The defaults are the product's; tests shorten them.
struct SyncTimings {
    std::chrono::milliseconds pollInterval{15000};
    std::chrono::milliseconds tokenRefreshInterval{60000};
    std::chrono::milliseconds linkPollInterval{4000};
    std::chrono::milliseconds heartbeatInterval{300000};
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds removeChannelTimeout{2000};
    std::chrono::milliseconds systemErrorRecoveryInterval{60000};
    // The length of one second of the recovery back-off (1, 2, 4, 8, 16, 30 of them).
    std::chrono::milliseconds backoffUnit{1000};
    qsizetype pendingInsertLimit = 20;
    qsizetype recentIdCapacity = 50;
    int seedRowCount = 20;
    // The access token handed to the socket must stay valid at least this long.
    double tokenMinimumValidity = 300;
};

// What the sync parts work with, all owned elsewhere and outliving the manager.
struct SyncServices {
    Config& config;
    AuthService& auth;
    SyncKeyStoring& syncKeys;
    SyncKeyStoring& linkKeys;
    UserDefaults& defaults;
    HistoryStore& history;
    Clipboard& clipboard;
    SyncTimings timings = {};
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); };
    // Each makes the platform's watcher, or nothing where the platform has none.
    std::function<std::unique_ptr<WakeWatcher>()> makeWakeWatcher;
    std::function<std::unique_ptr<NetworkWatcher>()> makeNetworkWatcher;
};
