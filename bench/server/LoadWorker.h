#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One process of bench_load's simulated devices: plain non-blocking sockets on one epoll, so
// that the load generator costs little next to the server it measures.
struct LoadWorkerConfig {
    struct Account {
        std::string uid;
        std::string token;
    };
    std::vector<Account> accounts; // two devices each
    std::vector<uint16_t> ports;   // trov-server instances on 127.0.0.1; device 2a+k uses ports[k % size]
    std::string apiKey;
    double seconds = 30;
    double interval = 10;
    double insertShare = 1;
    int httpConnections = 32; // keep-alive connections per instance for the inserts
};

// Reads its setup from stdin (written by writeLoadWorkerConfig), connects and joins every device,
// prints "joined N", waits for a line "go", runs the load, then prints its measurements.
int runLoadWorker();
std::string writeLoadWorkerConfig(const LoadWorkerConfig& config);

// Microseconds on the system's monotonic clock, comparable between processes.
int64_t monotonicMicros();
