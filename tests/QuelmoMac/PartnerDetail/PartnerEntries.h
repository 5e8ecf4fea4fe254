#pragma once

// What the partner screens' tests build their routes from: the entry of a partnership between two
// people of the running stand-in, as the partners screen hands it on.

#include <StandInPeople.h>

#include <Models/Partnership.h>
#include <Partners/PartnershipListModel.h>

#include <QVariantMap>

inline QVariantMap partnershipEntry(const TestPerson& me, const TestPerson& other, quelmo::PartnershipDisplay::Role role,
                                    const QString& name, const std::optional<QString>& avatar = {})
{
    using namespace quelmo;
    PartnershipDisplay display;
    display.partnership.id = QUuid::createUuid();
    const bool watching = role == PartnershipDisplay::Role::Partner;
    display.partnership.protectedId = *parseUuid(watching ? other.userId : me.userId);
    display.partnership.partnerId = *parseUuid(watching ? me.userId : other.userId);
    display.partnership.status = QStringLiteral("active");
    display.otherUser.id = *parseUuid(other.userId);
    display.otherUser.displayName = name;
    display.otherUser.avatarId = avatar;
    display.currentUserRole = role;
    return PartnershipListModel::entry(display, nullptr);
}

// A moment as the backend's rows take it.
inline std::string timestampOf(const QDateTime& moment)
{
    return quelmo::timestampText(moment).toStdString();
}
