#pragma once
// The agent's surfaces over the real coordinator: what the life cycle asks
// of its surfaces (install, lock events, language, copies from the window
// app, the status item's warning, the hot key's card, the window
// dispatcher's host, whether someone works in a surface) handed to the one
// `Surfaces` it owns. The hooks the life cycle sets before install() (open
// the window app, quit, clear the source clipboard) reach the coordinator
// and the card at install().

#include <memory>

#include "MorvaneAgent/AgentSurfaces.h"
#include "PouchUI/Core/Surfaces/Surfaces.h"

namespace morvane {

class CoordinatedSurfaces final : public AgentSurfaces {
public:
    explicit CoordinatedSurfaces(std::shared_ptr<Surfaces> surfaces);
    ~CoordinatedSurfaces() override;

    void install() override;
    void lockEvent() override;
    Language language() override;
    void copied(const CopyReceipt& receipt, const ItemHead& head, bool hud) override;
    StatusItem& status() override { return status_; }
    CaptureCard& card() override { return card_; }
    std::shared_ptr<NativeHost> host() override { return surfaces_; }
    bool busy() override;
    void prepare() override { surfaces_->prepare(); }
    void hookUpdates(UpdateHooks hooks) override;
    void showUpdate(const UpdateState& state) override;
    std::shared_ptr<NoticeWindow> noticeWindow() override;
    std::optional<PanelRect> statusFrame() override;
    void setHotkeyTexts(const HotkeyTexts& texts) override { surfaces_->panel().model().setHotkey(texts); }

    Surfaces& surfaces() { return *surfaces_; }
    // Makes the update notices' window; none: no update notices.
    std::function<std::shared_ptr<NoticeWindow>()> noticeWindows;

private:
    class Status final : public StatusItem {
    public:
        explicit Status(Surfaces& s) : surfaces_(s) {}
        void install() override { surfaces_.status().install(); }
        void showProblem(const std::string&) override {}
        void clearProblem() override {}
        void remove() override { surfaces_.status().remove(); }
        void showWarning(const std::string& title, const std::string& body) override {
            surfaces_.status().showWarning(title, body);
        }

    private:
        Surfaces& surfaces_;
    };
    class Card final : public CaptureCard {
    public:
        explicit Card(Surfaces& s) : surfaces_(s) {}
        void toggle() override {
            // The hot key opens the card; the list panel gives way to it.
            if (!surfaces_.card().visible()) surfaces_.panel().close();
            surfaces_.card().toggle();
        }

    private:
        Surfaces& surfaces_;
    };

    std::shared_ptr<Surfaces> surfaces_;
    Status status_;
    Card card_;
};

}  // namespace morvane
