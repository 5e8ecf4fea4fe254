#pragma once

#include <QCoreApplication>

namespace quelmo {

// Installs one event filter of type `Filter` on the application, the first time it is asked
// once an application exists; later calls do nothing.
template <class Filter>
void installApplicationFilterOnce()
{
    static Filter* filter = nullptr;
    if (filter || !QCoreApplication::instance())
        return;
    filter = new Filter;
    filter->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
}

} // namespace quelmo
