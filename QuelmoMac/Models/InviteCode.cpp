#include "InviteCode.h"

namespace quelmo {

namespace {

bool isTrimmed(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

QString normalizeInviteCode(QStringView typed)
{
    const QString upper = typed.toString().toUpper();
    qsizetype begin = 0;
    qsizetype end = upper.size();
    while (begin < end && isTrimmed(upper[begin]))
        ++begin;
    while (end > begin && isTrimmed(upper[end - 1]))
        --end;
    return upper.sliced(begin, end - begin);
}

bool isWellFormedInviteCode(QStringView code)
{
    if (code.size() != inviteCodeLength)
        return false;
    const QLatin1StringView alphabet(inviteCodeAlphabet);
    for (const QChar c : code) {
        if (!alphabet.contains(c))
            return false;
    }
    return true;
}

QString malformedInviteCodeMessage()
{
    return QStringLiteral("Check the code: invite codes are 6 letters and digits, without I, O, 0 or 1.");
}

} // namespace quelmo
