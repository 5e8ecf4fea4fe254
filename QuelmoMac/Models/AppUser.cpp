#include "AppUser.h"

namespace quelmo {

namespace {

using json::field;

constexpr auto userFields = std::make_tuple(
    field("id", &AppUser::id), field("auth_id", &AppUser::authId), field("email", &AppUser::email),
    field("display_name", &AppUser::displayName), field("accountability_code", &AppUser::accountabilityCode),
    field("avatar_id", &AppUser::avatarId), field("is_guest", &AppUser::isGuest),
    field("created_at", &AppUser::createdAt));

} // namespace

AppUser AppUser::decode(const Json& json)
{
    return json::decodeFields<AppUser>(json, userFields);
}

Json AppUser::encode() const
{
    return json::encodeFields(*this, userFields);
}

} // namespace quelmo
