#include "SharedDefaults.h"

#include "FileGuard.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <plist/plist.h>

#include <memory>

namespace quelmo {

namespace {

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

Plist parseDictionary(const QByteArray& data)
{
    if (data.isEmpty())
        return nullptr;
    plist_t root = nullptr;
    plist_from_memory(data.constData(), uint32_t(data.size()), &root);
    Plist owned(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return nullptr;
    return owned;
}

std::optional<QString> stringValue(plist_t item)
{
    if (!item || plist_get_node_type(item) != PLIST_STRING)
        return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(item, &value);
    if (!value)
        return std::nullopt;
    QString out = QString::fromUtf8(value);
    free(value);
    return out;
}

std::optional<QString> stringIn(plist_t dict, const QString& key)
{
    return dict ? stringValue(plist_dict_get_item(dict, key.toUtf8().constData())) : std::nullopt;
}

} // namespace

SharedDefaults::SharedDefaults(QString filePath) : m_path(std::move(filePath)) {}

QString SharedDefaults::pathInConfigDir(const QString& configDir)
{
    return configDir + QStringLiteral("/quelmo/") + QLatin1String(appGroup) + QStringLiteral(".plist");
}

QString SharedDefaults::pathInHome(const QString& homeDir)
{
    return pathInConfigDir(homeDir + QStringLiteral("/.config"));
}

SharedDefaults& SharedDefaults::shared()
{
    static SharedDefaults store = [] {
        const QString configDir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        if (configDir.isEmpty() || !QDir().mkpath(configDir + QStringLiteral("/quelmo")))
            return SharedDefaults();
        return SharedDefaults(pathInConfigDir(configDir));
    }();
    return store;
}

std::optional<QString> SharedDefaults::string(const QString& key) const
{
    if (!isAvailable())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    return readPropertyListString(m_path, key);
}

void SharedDefaults::setString(const QString& key, const std::optional<QString>& value)
{
    if (!isAvailable())
        return;
    std::lock_guard lock(m_mutex);
    Plist dict = parseDictionary(readGuardedFile(m_path, maxFileSize).data);
    if (!dict)
        dict.reset(plist_new_dict());
    const QByteArray k = key.toUtf8();
    if (value)
        plist_dict_set_item(dict.get(), k.constData(), plist_new_string(value->toUtf8().constData()));
    else if (plist_dict_get_item(dict.get(), k.constData()))
        plist_dict_remove_item(dict.get(), k.constData());

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict.get(), &xml, &length);
    if (!xml)
        return;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (file.open(QIODevice::WriteOnly)) {
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(xml, length);
        file.commit();
    }
    plist_to_xml_free(xml);
}

std::optional<QString> readPropertyListString(const QString& filePath, const QString& key, std::optional<uint> owner)
{
    const Plist dict = parseDictionary(readGuardedFile(filePath, SharedDefaults::maxFileSize, owner).data);
    return stringIn(dict.get(), key);
}

std::optional<QMap<QString, QString>> readPropertyListStrings(const QString& filePath, std::optional<uint> owner)
{
    const Plist dict = parseDictionary(readGuardedFile(filePath, SharedDefaults::maxFileSize, owner).data);
    if (!dict)
        return std::nullopt;
    QMap<QString, QString> values;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict.get(), &it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(dict.get(), it, &key, &item);
        if (!key)
            break;
        if (const auto value = stringValue(item))
            values.insert(QString::fromUtf8(key), *value);
        free(key);
    }
    free(it);
    return values;
}

} // namespace quelmo
