#pragma once
// The small capsule button of the HUD, the toasts and the update notices:
// its title in 12.5-point medium ink, 11 points of room on each side, 24
// points high, on a rounded rectangle (radius 7) filled with the surface
// colour and edged with a half-point line drawn inside the shape. A click
// runs its action. A title given by word key follows the language of the
// environment it is drawn in.

#include <QAbstractButton>
#include <QString>

#include <functional>
#include <optional>

#include "PouchUI/Core/Words/WordKey.h"

namespace morvane {

class SmallButton : public QAbstractButton {
public:
    SmallButton(QString title, std::function<void()> action, QWidget* parent = nullptr);
    SmallButton(WordKey title, std::function<void()> action, QWidget* parent = nullptr);

    // The title shown now.
    QString title() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    std::optional<WordKey> key_;
    std::function<void()> action_;
};

}  // namespace morvane
