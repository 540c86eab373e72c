#pragma once

#include <QString>

#include <optional>

// The application id of the window the user works in.
class ActiveWindow {
public:
    virtual ~ActiveWindow() = default;
    // Absent when there is no active window or it names no application.
    virtual std::optional<QString> applicationId() const = 0;
};
