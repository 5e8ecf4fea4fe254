#include "PixelAvatar.h"

#include "HexColor.h"

#include <QPainter>
#include <QPainterPath>

namespace quelmo {
namespace {

struct Face {
    const char* raw;
    const char* color1; // outline and features
    const char* color2; // fur or body
    std::array<const char*, kPixelAvatarRows> rows;
};

// Rows top to bottom: "." is palette index 0, digits are indices 1 to 4.
constexpr Face kFaces[] = {
    {"cat", "6B5030", "FFB85C",
     {".1........1.", "121111111121", ".1222222221.", ".1222222221.", ".1231223121.", ".1211221121.",
      ".1422222241.", ".1222442221.", ".1222112221.", "..12222221..", "...111111...", "............"}},
    {"bunny", "8B7B6B", "F5E8DE",
     {"..11....11..", "..141..141..", "..121..121..", ".1121111211.", ".1222222221.", ".1231223121.",
      ".1211221121.", ".1422442241.", ".1222112221.", "..12222221..", "...111111...", "............"}},
    {"bear", "5C3D2E", "C8864E",
     {".11......11.", "122111111221", ".1222222221.", ".1222222221.", ".1231223121.", ".1211221121.",
      ".1422222241.", ".1222112221.", ".1221221221.", "..12222221..", "...111111...", "............"}},
    {"fox", "6B3A25", "FF8844",
     {".1........1.", "121111111121", ".1222222221.", ".1222222221.", ".1231223121.", ".1211221121.",
      ".1342222431.", ".1322112231.", ".1222112221.", "..12222221..", "...111111...", "............"}},
    {"frog", "3D5B3F", "7BC86C",
     {".11......11.", "1311....1131", ".1111111111.", ".1222222221.", ".1222222221.", ".1422222241.",
      ".1221221221.", ".1222112221.", ".1222222221.", "..12222221..", "...111111...", "............"}},
    {"penguin", "2B3A42", "6B9DAD",
     {"...111111...", "..12222221..", ".1223333221.", ".1233333321.", ".1231331321.", ".1233333321.",
      ".1433113341.", ".1233333321.", ".1233333321.", "..12233221..", "...111111...", "............"}},
    {"owl", "4A3728", "C49A6C",
     {"11........11", "121111111121", ".1222222221.", ".1111221111.", ".1131221311.", ".1111221111.",
      ".1222112221.", ".1422222241.", ".1223223221.", "..12222221..", "...111111...", "............"}},
    {"panda", "2A2A2A", "E8E8E8",
     {".11......11.", "111122221111", ".1211221121.", ".1111221111.", ".1131221311.", ".1211221121.",
      ".1422222241.", ".1222112221.", ".1222222221.", "..12222221..", "...111111...", "............"}},
    {"puppy", "5C4033", "E8C872",
     {"111......111", "122111111221", ".1222222221.", ".1222222221.", ".1231223121.", ".1211221121.",
      ".1422222241.", ".1222112221.", ".1221441221.", "..12222221..", "...111111...", "............"}},
    {"hamster", "8B6B4D", "F5D5A8",
     {"..1......1..", ".1211111121.", ".1222222221.", ".1222222221.", ".1231223121.", ".1211221121.",
      "144222222441", ".1422112241.", ".1222112221.", "..12222221..", "...111111...", "............"}},
};

constexpr PixelAvatar kAll[] = {PixelAvatar::cat,     PixelAvatar::bunny, PixelAvatar::bear,  PixelAvatar::fox,
                                PixelAvatar::frog,    PixelAvatar::penguin, PixelAvatar::owl, PixelAvatar::panda,
                                PixelAvatar::puppy,   PixelAvatar::hamster};

const Face& face(PixelAvatar avatar)
{
    return kFaces[int(avatar)];
}

} // namespace

std::optional<PixelAvatar> pixelAvatarFromRaw(QStringView raw)
{
    for (PixelAvatar avatar : kAll) {
        if (raw == QLatin1StringView(face(avatar).raw))
            return avatar;
    }
    return std::nullopt;
}

QString rawValue(PixelAvatar avatar)
{
    return QString::fromLatin1(face(avatar).raw);
}

std::span<const PixelAvatar> allPixelAvatars()
{
    return kAll;
}

int pixelAvatarCell(PixelAvatar avatar, int row, int column)
{
    const char c = face(avatar).rows[size_t(row)][column];
    return c == '.' ? 0 : c - '0';
}

QColor pixelAvatarColor(PixelAvatar avatar, int index)
{
    switch (index) {
    case 1: return colorFromHex(QString::fromLatin1(face(avatar).color1));
    case 2: return colorFromHex(QString::fromLatin1(face(avatar).color2));
    case 3: return colorFromHex(u"FFFFFF");
    case 4: return colorFromHex(u"F2A4A7");
    default: return Qt::transparent;
    }
}

QColor avatarBackgroundColor()
{
    return colorFromHex(u"F5F0EB");
}

void paintPixelAvatar(QPainter& painter, const QSizeF& size, PixelAvatar avatar)
{
    const qreal artWidth = 0.7 * size.width();
    const qreal artHeight = 0.7 * size.height();
    const qreal stepX = artWidth / kPixelAvatarColumns;
    const qreal stepY = artHeight / kPixelAvatarRows;
    const qreal offsetX = (size.width() - artWidth) / 2;
    const qreal offsetY = 0.04 * size.height() + (size.height() - artHeight) / 2;
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int row = 0; row < kPixelAvatarRows; ++row) {
        for (int column = 0; column < kPixelAvatarColumns; ++column) {
            const int index = pixelAvatarCell(avatar, row, column);
            if (index > 0)
                painter.fillRect(QRectF(column * stepX + offsetX, row * stepY + offsetY, stepX + 0.5, stepY + 0.5),
                                 pixelAvatarColor(avatar, index));
        }
    }
}

PixelAvatarView::PixelAvatarView(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setImplicitSize(m_size, m_size);
}

void PixelAvatarView::setAvatar(const QString& avatar)
{
    if (m_avatar == avatar)
        return;
    m_avatar = avatar;
    emit avatarChanged();
    update();
}

void PixelAvatarView::setSize(qreal size)
{
    if (qFuzzyCompare(m_size, size))
        return;
    m_size = size;
    setImplicitSize(size, size);
    emit sizeChanged();
    update();
}

void PixelAvatarView::paint(QPainter* painter)
{
    const QSizeF box(width(), height());
    QPainterPath circle;
    circle.addEllipse(QRectF(QPointF(0, 0), box));
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(circle, avatarBackgroundColor());
    const std::optional<PixelAvatar> avatar = pixelAvatarFromRaw(m_avatar);
    if (!avatar)
        return;
    painter->setClipPath(circle);
    paintPixelAvatar(*painter, box, *avatar);
}

} // namespace quelmo
