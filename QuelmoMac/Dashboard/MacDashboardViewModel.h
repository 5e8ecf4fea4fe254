#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace quelmo {

// The home screen's state, owned by the main window so it outlives tab switches. It holds
// nothing yet: the home screen is an empty page with its title.
class MacDashboardViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit MacDashboardViewModel(QObject* parent = nullptr) : QObject(parent) {}
};

} // namespace quelmo
