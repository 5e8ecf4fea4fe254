#pragma once

#include <QColor>
#include <QHash>
#include <QObject>
#include <QQmlEngine>
#include <QQuickPaintedItem>
#include <QUrl>

#include <memory>

class QSvgRenderer;

namespace quelmo {

// The one map from system symbol names to our own line icons (in the application's resources).
class Icons : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit Icons(QObject* parent = nullptr) : QObject(parent) {}
    // "qrc:" URL of the icon for a symbol name, or an empty URL when the set has none.
    Q_INVOKABLE QUrl source(const QString& name) const;
    Q_INVOKABLE bool has(const QString& name) const;
    Q_INVOKABLE QStringList names() const;
    // The icon's SVG text, drawn in `color` with strokes for the given font weight; empty if unknown.
    static QByteArray svg(const QString& name, const QColor& color, int weight);
    static QString resourcePath(const QString& name);
};

// A symbol drawn in one colour, square, `size` logical pixels high (the point size of the font
// it stands in for), with strokes that follow `weight` (QFont weights).
class SymbolIcon : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
    Q_PROPERTY(qreal size READ size WRITE setSize NOTIFY changed)
    Q_PROPERTY(int weight READ weight WRITE setWeight NOTIFY changed)
public:
    explicit SymbolIcon(QQuickItem* parent = nullptr);
    ~SymbolIcon() override;
    QString name() const { return m_name; }
    void setName(const QString& name);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    qreal size() const { return m_size; }
    void setSize(qreal size);
    int weight() const { return m_weight; }
    void setWeight(int weight);
    void paint(QPainter* painter) override;

signals:
    void changed();

private:
    void invalidate();
    std::unique_ptr<QSvgRenderer> m_renderer; // made on the first paint after a change
    QString m_name;
    QColor m_color = Qt::black;
    qreal m_size = 14;
    int m_weight = 400;
};

} // namespace quelmo
