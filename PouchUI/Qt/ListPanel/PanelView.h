#pragma once
// The whole list panel on its floating surface, 360 points wide and as high
// as the model says: the search bar and category strip, the purge band, the
// list (or the set-up message, or the empty state), the footer, and the
// action menu over everything. It keeps no state of its own: sync() reads
// the model and lays the pieces out again; everything the user does goes out
// through the hooks. The same view, with the default hooks, is rendered for
// pictures when the environment says so.

#include "PouchUI/Core/ListPanel/PanelHooks.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"

namespace morvane {

class CategoryStrip;
class PanelActionMenu;
class PanelFooter;
class PanelListView;
class PanelPurgeBand;
class PanelSearchBar;
class PanelStateView;

class PanelView : public FloatingSurface {
public:
    explicit PanelView(const PanelModel& model, QWidget* parent = nullptr);

    void setHooks(PanelHooks hooks);
    // Embeds the live search field (null: the view draws the query itself).
    void setSearchField(QWidget* field);
    void setIncreasedContrast(bool on);

    // Reads the model, lays out and repaints.
    void sync();

    QSize sizeHint() const override;

    // The pieces, for the controller's window and for tests.
    QWidget* content() const { return content_; }
    PanelSearchBar* searchBar() const { return search_; }
    CategoryStrip* strip() const { return strip_; }
    PanelPurgeBand* band() const { return band_; }
    PanelListView* list() const { return list_; }
    PanelStateView* state() const { return state_; }
    PanelFooter* footer() const { return footer_; }
    PanelActionMenu* menu() const { return menu_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutPieces();
    void rebuildStrip(const std::vector<StripItem>& items);

    const PanelModel& model_;
    PanelHooks hooks_;
    QWidget* content_;
    PanelSearchBar* search_;
    CategoryStrip* strip_;
    PanelPurgeBand* band_;
    PanelListView* list_;
    PanelStateView* state_;
    PanelFooter* footer_;
    PanelActionMenu* menu_;
    std::vector<StripItem> stripItems_;
};

}  // namespace morvane
