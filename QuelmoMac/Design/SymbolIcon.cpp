#include "SymbolIcon.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QSvgRenderer>

namespace quelmo {
namespace {

const QHash<QString, QString>& iconMap()
{
    static const QHash<QString, QString> map = [] {
        QHash<QString, QString> result;
        QFile file(QStringLiteral(":/quelmo/icon-map.json"));
        if (file.open(QIODevice::ReadOnly)) {
            const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
            for (auto it = object.begin(); it != object.end(); ++it)
                result.insert(it.key(), it.value().toString());
        }
        return result;
    }();
    return map;
}

const QByteArray& iconText(const QString& name)
{
    static QHash<QString, QByteArray> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        QByteArray text;
        const QString path = Icons::resourcePath(name);
        QFile file(path);
        if (!path.isEmpty() && file.open(QIODevice::ReadOnly))
            text = file.readAll();
        it = cache.insert(name, text);
    }
    return *it;
}

// Line width in the icons' 24-unit grid for a font weight: thin strokes for light text, heavy for bold.
QByteArray strokeWidth(int weight)
{
    const qreal width = weight <= 300 ? 1.4 : weight < 500 ? 1.8 : weight < 600 ? 2.1 : weight < 700 ? 2.4 : 2.7;
    return QByteArray::number(width, 'f', 1);
}

} // namespace

QString Icons::resourcePath(const QString& name)
{
    const QString file = iconMap().value(name);
    return file.isEmpty() ? QString() : QStringLiteral(":/quelmo/icons/") + file;
}

QUrl Icons::source(const QString& name) const
{
    const QString path = resourcePath(name);
    return path.isEmpty() ? QUrl() : QUrl(QStringLiteral("qrc") + path);
}

bool Icons::has(const QString& name) const
{
    return iconMap().contains(name);
}

QStringList Icons::names() const
{
    QStringList names = iconMap().keys();
    names.sort();
    return names;
}

QByteArray Icons::svg(const QString& name, const QColor& color, int weight)
{
    QByteArray text = iconText(name);
    if (text.isEmpty())
        return text;
    text.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    text.replace("stroke-width=\"2\"", "stroke-width=\"" + strokeWidth(weight) + "\"");
    return text;
}

SymbolIcon::SymbolIcon(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setImplicitSize(m_size, m_size);
}

SymbolIcon::~SymbolIcon() = default;

void SymbolIcon::invalidate()
{
    m_renderer.reset();
    emit changed();
    update();
}

void SymbolIcon::setName(const QString& name)
{
    if (m_name == name)
        return;
    m_name = name;
    invalidate();
}

void SymbolIcon::setColor(const QColor& color)
{
    if (m_color == color)
        return;
    m_color = color;
    invalidate();
}

void SymbolIcon::setSize(qreal size)
{
    if (qFuzzyCompare(m_size, size))
        return;
    m_size = size;
    setImplicitSize(size, size);
    emit changed();
    update();
}

void SymbolIcon::setWeight(int weight)
{
    if (m_weight == weight)
        return;
    m_weight = weight;
    invalidate();
}

void SymbolIcon::paint(QPainter* painter)
{
    if (!m_renderer) {
        const QByteArray text = Icons::svg(m_name, m_color, m_weight);
        if (text.isEmpty())
            return;
        m_renderer = std::make_unique<QSvgRenderer>(text);
    }
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setOpacity(m_color.alphaF());
    const qreal side = std::min(width(), height());
    m_renderer->render(painter, QRectF((width() - side) / 2, (height() - side) / 2, side, side));
}

} // namespace quelmo
