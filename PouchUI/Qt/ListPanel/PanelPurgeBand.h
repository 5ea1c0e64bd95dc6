#pragma once
// The notice above the list while deletions made on another computer wait
// for the user: a seal, the title (shrinking a little before it is cut),
// the names when there are any, the explanation and the Keep and Delete
// buttons, which report false and true through the purge hook. The band
// changes nothing itself. 344 × 120, with 8 below it.

#include <QWidget>

#include "PouchUI/Core/ListPanel/PanelHooks.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"

namespace morvane {

class SecondaryButton;

class PanelPurgeBand : public QWidget {
public:
    explicit PanelPurgeBand(const PanelModel& model, QWidget* parent = nullptr);

    void setHooks(PanelHooks hooks) { hooks_ = std::move(hooks); }
    // Takes the texts from the model and lays the buttons out again.
    void sync();
    // Draws the seal's ring solid and the surface opaque.
    void setIncreasedContrast(bool on);

    SecondaryButton* keepButton() const { return keep_; }
    SecondaryButton* deleteButton() const { return delete_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double textBottom() const;

    const PanelModel& model_;
    PanelHooks hooks_;
    SecondaryButton* keep_ = nullptr;
    SecondaryButton* delete_ = nullptr;
    Language language_;
    bool dark_ = false;
    bool increasedContrast_ = false;
};

}  // namespace morvane
