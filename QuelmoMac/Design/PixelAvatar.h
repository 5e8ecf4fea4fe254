#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

#include <array>
#include <optional>
#include <span>

class QPainter;

namespace quelmo {

// The ten built-in pixel faces; `avatar_id` stores the raw text.
enum class PixelAvatar { cat, bunny, bear, fox, frog, penguin, owl, panda, puppy, hamster };

// An exact, case-sensitive match of the raw text; anything else is no face.
std::optional<PixelAvatar> pixelAvatarFromRaw(QStringView raw);
QString rawValue(PixelAvatar avatar);
std::span<const PixelAvatar> allPixelAvatars();

constexpr int kPixelAvatarRows = 12;
constexpr int kPixelAvatarColumns = 12;

// Palette index (0 to 4) of a cell, rows from the top.
int pixelAvatarCell(PixelAvatar avatar, int row, int column);
// Colour of a palette index; index 0 is transparent.
QColor pixelAvatarColor(PixelAvatar avatar, int index);

// The fixed background of avatars and initials, the same in light and dark appearance.
QColor avatarBackgroundColor();

// Draws the face into a w by h box: the art takes 70 % of each side, centred across and 4 % of
// the height below centre; cells are half a point larger than their step so they overlap.
void paintPixelAvatar(QPainter& painter, const QSizeF& size, PixelAvatar avatar);

// The face on its light disc, clipped to a circle.
class PixelAvatarView : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString avatar READ avatar WRITE setAvatar NOTIFY avatarChanged)
    Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY sizeChanged)
public:
    explicit PixelAvatarView(QQuickItem* parent = nullptr);
    QString avatar() const { return m_avatar; }
    void setAvatar(const QString& avatar);
    qreal size() const { return m_size; }
    void setSize(qreal size);
    void paint(QPainter* painter) override;

signals:
    void avatarChanged();
    void sizeChanged();

private:
    QString m_avatar;
    qreal m_size = 40;
};

} // namespace quelmo
