#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace quelmo {

// The build settings as the running program sees them: the compiled defaults, with any value
// replaced by an override file (`key=value` lines, keys named as the build settings). Tests and
// the local stand-in point the programs elsewhere this way, never by code edits.
struct Settings {
    QString backendURL;
    QString anonKey;
    QString webURL;
    QString oauthClientID;
    QString faviconBaseURL;
    QString filteringResolverBaseURL;
    QString publicResolverURL;
    QString publicResolverIPURL;
    QStringList passthroughDomains;
    QStringList bootstrapServers;   // address or address:port, in the order they are asked
    QString webSocketHost;
    QString webSocketAddress;
    int webSocketPort = 443;
    QStringList requiredDomains;

    static Settings defaults();

    // Replaces the values named in `values`; keys this struct does not know are returned so the
    // caller can take them or reject them. A malformed value gives an error naming its key.
    struct ApplyResult {
        QMap<QString, QString> unknown;
        QString error;
    };
    ApplyResult apply(const QMap<QString, QString>& values);

    // The process-wide settings: the defaults, overridden by the file named in the environment
    // variable QUELMO_CONFIG when it is set. Read once.
    static const Settings& current();
};

// Reads `key=value` lines. Blank lines and lines starting with '#' are skipped; white space
// around keys and values is dropped. Returns the error text on a line without '=' or an
// unreadable file.
struct ConfigFile {
    QMap<QString, QString> values;
    QString error;

    static ConfigFile read(const QString& path);
    static ConfigFile parse(const QByteArray& text);

    // Reads a program's override file into a fresh `Config`, any type whose
    // `QString apply(const QMap<QString, QString>&)` takes the values and returns an error text.
    // The error, when there is one, names the file.
    template <class Config>
    static Config load(const QString& path, QString* error)
    {
        Config config;
        const ConfigFile file = read(path);
        const QString problem = file.error.isEmpty() ? config.apply(file.values) : file.error;
        if (error)
            *error = problem.isEmpty() ? QString() : QStringLiteral("%1: %2").arg(path, problem);
        return config;
    }
};

} // namespace quelmo
