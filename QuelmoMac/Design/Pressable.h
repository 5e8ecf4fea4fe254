#pragma once

#include <QtQuickTemplates2/private/qquickabstractbutton_p.h>

namespace quelmo {

// The button under QuelmoPressable: a press emits clicked() and leaves `checked` alone. What a
// checkable one shows is a state its owner keeps (`checked` follows `showsChecked`); a button that
// flipped itself before the owner stored the new state would be said checked, unchecked and
// checked again by a screen reader, which speaks each change of the focused control's state.
class Pressable : public QQuickAbstractButton
{
    Q_OBJECT
    QML_ELEMENT

public:
    explicit Pressable(QQuickItem* parent = nullptr);

protected:
    void nextCheckState() override;
};

} // namespace quelmo
