#include "Feed.h"

#include "Hashing.h"

namespace quelmo {

size_t qHash(const DeviceInfo& info, size_t seed)
{
    return hashing::fields(seed, info.deviceId, info.deviceName, info.platform);
}

size_t qHash(const RecipientInfo& info, size_t seed)
{
    return hashing::fields(seed, info.name, info.avatarId, info.initials, info.pushed);
}

size_t qHash(const ActivityFeedItem& item, size_t seed)
{
    return hashing::fields(seed, item.alert.id);
}

} // namespace quelmo
