#pragma once

#include <QJsonValue>
#include <QString>

// Small persisted values (the user-defaults keys) in defaults.json beside the history.
// Each change rewrites the file atomically (0600). Safe to use from any thread.
class UserDefaults {
public:
    UserDefaults(); // Paths::defaultsFile()
    explicit UserDefaults(QString path);

    QJsonValue value(const QString& key) const; // Undefined when unset
    void setValue(const QString& key, const QJsonValue& value);
    const QString& path() const { return m_path; }

private:
    QString m_path;
};
