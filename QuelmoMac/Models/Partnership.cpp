#include "Partnership.h"

#include "PersonName.h"

namespace quelmo {

namespace {

using json::field;

constexpr auto partnershipFields = std::make_tuple(
    field("id", &Partnership::id), field("protected_id", &Partnership::protectedId),
    field("partner_id", &Partnership::partnerId), field("status", &Partnership::status),
    field("created_at", &Partnership::createdAt));

} // namespace

Partnership Partnership::decode(const Json& json)
{
    return json::decodeFields<Partnership>(json, partnershipFields);
}

Json Partnership::encode() const
{
    return json::encodeFields(*this, partnershipFields);
}

QString PartnershipDisplay::partnerName() const
{
    return personName(otherUser.displayName, otherUser.email);
}

QString PartnershipDisplay::partnerInitials() const
{
    return personInitials(partnerName());
}

size_t qHash(const PartnershipDisplay& display, size_t seed)
{
    return qHash(display.partnership.id, seed);
}

} // namespace quelmo
