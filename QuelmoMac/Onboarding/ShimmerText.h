#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QQuickPaintedItem>

namespace quelmo {

// One line of text filled with a horizontal band that dims it: full `color` outside the band,
// `edgeOpacity` a quarter of the way in, `centreOpacity` at its middle. The band is 0.6 of the
// text's width wide and centred at `phase` (0 is the text's left edge, 1 its right), so moving
// `phase` from 0 to 1.5 sweeps it across. An optional glow, the text blurred by `glowRadius` in
// `color` at `glowOpacity`, lies behind it; `padding` leaves room for it around the text.
class ShimmerText : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(qreal phase READ phase WRITE setPhase NOTIFY phaseChanged)
    Q_PROPERTY(qreal edgeOpacity MEMBER m_edgeOpacity NOTIFY appearanceChanged)
    Q_PROPERTY(qreal centreOpacity MEMBER m_centreOpacity NOTIFY appearanceChanged)
    Q_PROPERTY(qreal glowOpacity READ glowOpacity WRITE setGlowOpacity NOTIFY glowOpacityChanged)
    Q_PROPERTY(qreal glowRadius MEMBER m_glowRadius NOTIFY appearanceChanged)
    Q_PROPERTY(qreal padding MEMBER m_padding NOTIFY appearanceChanged)
    Q_PROPERTY(qreal textWidth READ textWidth NOTIFY textSizeChanged)
    Q_PROPERTY(qreal textHeight READ textHeight NOTIFY textSizeChanged)
public:
    explicit ShimmerText(QQuickItem* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    QFont font() const { return m_font; }
    void setFont(const QFont& font);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    qreal phase() const { return m_phase; }
    void setPhase(qreal phase);
    qreal glowOpacity() const { return m_glowOpacity; }
    void setGlowOpacity(qreal opacity);
    qreal textWidth() const { return m_textSize.width(); }
    qreal textHeight() const { return m_textSize.height(); }

    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void fontChanged();
    void colorChanged();
    void phaseChanged();
    void glowOpacityChanged();
    void appearanceChanged();
    void textSizeChanged();

private:
    void measure();
    void dropGlow();
    QImage glow(qreal devicePixelRatio);

    QString m_text;
    QFont m_font;
    QColor m_color = Qt::black;
    qreal m_phase = 0;
    qreal m_edgeOpacity = 0.75;
    qreal m_centreOpacity = 0.55;
    qreal m_glowOpacity = 0;
    qreal m_glowRadius = 8;
    qreal m_padding = 0;
    QSizeF m_textSize;
    QImage m_glow; // the blurred text, made on first use after a change
};

} // namespace quelmo
