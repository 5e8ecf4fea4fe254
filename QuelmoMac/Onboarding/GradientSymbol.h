#pragma once

#include <SymbolIcon.h>

namespace quelmo {

// A symbol filled with a vertical gradient: `color` at its top, `bottomColor` at its bottom.
class GradientSymbol : public SymbolIcon
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor bottomColor READ bottomColor WRITE setBottomColor NOTIFY bottomColorChanged)
public:
    explicit GradientSymbol(QQuickItem* parent = nullptr);
    QColor bottomColor() const { return m_bottomColor; }
    void setBottomColor(const QColor& color);
    void paint(QPainter* painter) override;

signals:
    void bottomColorChanged();

private:
    QColor m_bottomColor = Qt::black;
};

} // namespace quelmo
