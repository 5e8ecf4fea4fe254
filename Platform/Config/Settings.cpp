#include "Settings.h"

#include <quelmo/BuildSettings.h>

#include <QFile>
#include <QUrl>

namespace quelmo {

namespace {

QString str(std::string_view v) { return QString::fromUtf8(v.data(), qsizetype(v.size())); }

template <std::size_t N>
QStringList strList(const std::array<std::string_view, N>& a)
{
    QStringList out;
    out.reserve(qsizetype(N));
    for (auto v : a)
        out << str(v);
    return out;
}

QStringList splitList(const QString& v)
{
    QStringList out;
    for (const auto& part : v.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString d = part.trimmed();
        if (!d.isEmpty())
            out << d;
    }
    return out;
}

bool isAbsoluteUrl(const QString& v)
{
    const QUrl url(v, QUrl::StrictMode);
    return url.isValid() && !url.isRelative() && !url.host().isEmpty();
}

} // namespace

Settings Settings::defaults()
{
    Settings s;
    s.backendURL = str(build::backendURL);
    s.anonKey = str(build::anonKey);
    s.webURL = str(build::webURL);
    s.oauthClientID = str(build::oauthClientID);
    s.faviconBaseURL = str(build::faviconBaseURL);
    s.filteringResolverBaseURL = str(build::filteringResolverBaseURL);
    s.publicResolverURL = str(build::publicResolverURL);
    s.publicResolverIPURL = str(build::publicResolverIPURL);
    s.passthroughDomains = strList(build::passthroughDomains);
    s.bootstrapServers = strList(build::bootstrapServers);
    s.webSocketHost = str(build::webSocketHost);
    s.webSocketAddress = str(build::webSocketAddress);
    s.webSocketPort = build::webSocketPort;
    s.requiredDomains = strList(build::requiredDomains);
    return s;
}

Settings::ApplyResult Settings::apply(const QMap<QString, QString>& values)
{
    ApplyResult result;
    const QMap<QString, QString*> urls = {
        {QStringLiteral("backendURL"), &backendURL},
        {QStringLiteral("webURL"), &webURL},
        {QStringLiteral("faviconBaseURL"), &faviconBaseURL},
        {QStringLiteral("filteringResolverBaseURL"), &filteringResolverBaseURL},
        {QStringLiteral("publicResolverURL"), &publicResolverURL},
        {QStringLiteral("publicResolverIPURL"), &publicResolverIPURL},
    };
    const QMap<QString, QString*> texts = {
        {QStringLiteral("anonKey"), &anonKey},
        {QStringLiteral("oauthClientID"), &oauthClientID},
        {QStringLiteral("webSocketHost"), &webSocketHost},
        {QStringLiteral("webSocketAddress"), &webSocketAddress},
    };
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString& key = it.key();
        const QString& value = it.value();
        if (auto u = urls.value(key)) {
            if (!isAbsoluteUrl(value)) {
                result.error = QStringLiteral("%1: not an absolute URL: %2").arg(key, value);
                return result;
            }
            *u = value;
        } else if (auto t = texts.value(key)) {
            *t = value;
        } else if (key == QLatin1String("webSocketPort")) {
            bool ok = false;
            const int port = value.toInt(&ok);
            if (!ok || port < 1 || port > 65535) {
                result.error = QStringLiteral("%1: not a port number: %2").arg(key, value);
                return result;
            }
            webSocketPort = port;
        } else if (key == QLatin1String("passthroughDomains")) {
            passthroughDomains = splitList(value.toLower());
        } else if (key == QLatin1String("bootstrapServers")) {
            bootstrapServers = splitList(value);
        } else if (key == QLatin1String("requiredDomains")) {
            requiredDomains = splitList(value.toLower());
        } else {
            result.unknown.insert(key, value);
        }
    }
    return result;
}

const Settings& Settings::current()
{
    static const Settings settings = [] {
        Settings s = defaults();
        const QString path = qEnvironmentVariable("QUELMO_CONFIG");
        if (path.isEmpty())
            return s;
        const ConfigFile file = ConfigFile::read(path);
        QString error = file.error;
        if (error.isEmpty())
            error = s.apply(file.values).error;
        if (!error.isEmpty())
            qFatal("QUELMO_CONFIG %s: %s", qPrintable(path), qPrintable(error));
        return s;
    }();
    return settings;
}

ConfigFile ConfigFile::read(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        ConfigFile out;
        out.error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return out;
    }
    return parse(f.readAll());
}

ConfigFile ConfigFile::parse(const QByteArray& text)
{
    ConfigFile out;
    int lineNumber = 0;
    for (const QByteArray& raw : text.split('\n')) {
        ++lineNumber;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            out.error = QStringLiteral("line %1: expected key=value").arg(lineNumber);
            return out;
        }
        out.values.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return out;
}

} // namespace quelmo
