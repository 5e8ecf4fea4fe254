#pragma once

#include <QString>
#include <QStringView>

namespace quelmo {

// The accountability codes the service issues: six characters from an alphabet without the
// look-alikes I, O, 0 and 1. The backend makes them; the application checks a typed code's form
// before asking the backend about it.
inline constexpr qsizetype inviteCodeLength = 6;
inline constexpr char inviteCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Upper-cased (Unicode), then blanks and tabs trimmed from both ends; line breaks stay.
QString normalizeInviteCode(QStringView typed);

// True for six characters of the alphabet, nothing else.
bool isWellFormedInviteCode(QStringView code);

// What the screens say about a code that is not of that form.
QString malformedInviteCodeMessage();

} // namespace quelmo
