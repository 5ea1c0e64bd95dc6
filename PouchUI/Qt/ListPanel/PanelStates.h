#pragma once
// What the panel shows in place of its list: the set-up message while the
// pouch is not ready on this computer (the pouch, the stage's text, Open
// Morvane) and the empty state when the pouch holds nothing (the open pouch,
// the invitation, Tuck Something In). Both centre their stack in the space
// they are given.

#include <QWidget>

#include <functional>
#include <string>

namespace morvane {

class ColorPouchView;
class PrimaryButton;

class PanelStateView : public QWidget {
public:
    // `title` may be empty (the set-up message has none).
    struct Content {
        double pouchSize = 44;
        double lift = 0;
        std::string title;
        std::string body;
        double bodySize = 12.5;
        bool bodyInk2 = true;
        std::string button;
        double spacing = 12;
        double sidePadding = 36;
        double buttonGap = 2;
        friend bool operator==(const Content&, const Content&) = default;
    };

    explicit PanelStateView(QWidget* parent = nullptr);

    void setContent(const Content& content, std::function<void()> action);
    PrimaryButton* button() const { return button_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Boxes {
        QRectF pouch, title, body, button;
    };
    Boxes layoutBoxes() const;

    Content content_;
    std::function<void()> action_;
    ColorPouchView* pouch_ = nullptr;
    PrimaryButton* button_ = nullptr;
};

}  // namespace morvane
