#include "PartnersFormat.h"

#include "PartnerSummaries.h"

#include <Models/InviteCode.h>
#include <Models/PersonName.h>

namespace quelmo {

QString PartnersFormat::elapsedText(const QDateTime& since) const
{
    return since.isValid() ? quelmo::elapsedText(since) : QString();
}

QString PartnersFormat::elapsedWords(const QDateTime& since) const
{
    return since.isValid() ? quelmo::elapsedWords(since) : QString();
}

QString PartnersFormat::inviteInput(const QString& typed) const
{
    return leadingCharacters(typed.toUpper(), inviteCodeLength);
}

int PartnersFormat::characterCount(const QString& text) const
{
    return int(quelmo::characterCount(text));
}

} // namespace quelmo
