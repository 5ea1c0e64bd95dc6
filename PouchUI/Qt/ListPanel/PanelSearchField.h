#pragma once
// The live search field at the top of the panel: a bare line edit (no
// frame, no background, 13-point text in the fields' ink) that reports each
// change the user types. Text set from code is not reported.

#include <QLineEdit>

#include <functional>
#include <optional>
#include <string>

#include "PouchUI/Core/ListPanel/PanelWindow.h"

namespace morvane {

class PanelSearchField : public QLineEdit {
public:
    explicit PanelSearchField(QWidget* parent = nullptr);

    std::function<void(const std::string&)> onChange;

    std::string textUtf8() const { return text().toStdString(); }
    void setTextQuietly(const std::string& text);
    void setPlaceholderUtf8(const std::string& text);
    // The caret or selection, in UTF-16 units.
    FieldSelection selectionRange() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColours();
};

}  // namespace morvane
