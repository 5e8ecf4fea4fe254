#pragma once

#include <QString>
#include <QTest>

#include <initializer_list>

namespace quelmo::test {

// The data of a picture test: one row per scene and appearance, with the columns `column`
// (the scene's name) and "dark", tagged "<scene>-light" and "<scene>-dark".
inline void addSceneRows(const char* column, std::initializer_list<const char*> scenes)
{
    QTest::addColumn<QString>(column);
    QTest::addColumn<bool>("dark");
    for (const char* scene : scenes)
        for (const bool dark : {false, true})
            QTest::addRow("%s-%s", scene, dark ? "dark" : "light") << QString::fromLatin1(scene) << dark;
}

} // namespace quelmo::test
