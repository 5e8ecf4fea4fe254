#include "BrowserLauncher.h"

#include "Published.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

namespace quelmo {
namespace {

QString opener()
{
    const QString browser = qEnvironmentVariable("BROWSER").section(QLatin1Char(':'), 0, 0).trimmed();
    for (const QString& name : {QStringLiteral("xdg-open"), browser, QStringLiteral("sensible-browser")}) {
        if (name.isEmpty())
            continue;
        const QString path = QStandardPaths::findExecutable(name);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

} // namespace

void openInBrowser(const QUrl& url, QObject* context, std::function<void()> failed)
{
    const QString program = opener();
    if (program.isEmpty()) {
        // Told from the event loop, as every other outcome is.
        QTimer::singleShot(0, context, std::move(failed));
        return;
    }
    // No parent: a browser the opener runs in the foreground outlives this application.
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::errorOccurred, context, [failed](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            failed();
    });
    QObject::connect(process, &QProcess::finished, context, [failed](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit || code != 0)
            failed();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->start();
}

BrowserLauncher::BrowserLauncher(QObject* parent)
    : BrowserLauncher(openInBrowser, parent)
{
}

BrowserLauncher::BrowserLauncher(Opener opener, QObject* parent)
    : QObject(parent)
    , m_opener(std::move(opener))
{
}

void BrowserLauncher::open(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return;
    // A page that opens takes the place of one that did not.
    setUnopenedAddress({});
    const QString address = url.toString(QUrl::FullyEncoded);
    m_opener(url, this, [this, address] { setUnopenedAddress(address); });
}

void BrowserLauncher::dismiss()
{
    setUnopenedAddress({});
}

void BrowserLauncher::setUnopenedAddress(const QString& address)
{
    publish(this, m_unopenedAddress, address, &BrowserLauncher::unopenedAddressChanged);
}

} // namespace quelmo
