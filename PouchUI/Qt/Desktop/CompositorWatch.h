#pragma once
// Whether a compositor draws the X11 desktop: someone owns the screen's
// _NET_WM_CM_S<n> selection. Without one a translucent window shows black
// wherever it is not painted, so the surfaces go solid. The selection is
// watched through XFixes, so a compositor that starts or stops is noticed
// at once, `changed` is emitted and DisplayOptionsNotifier told, so the
// glass hosts rebuild. Off X11 there is
// nothing to ask and the answer is yes. Main thread only.

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>

namespace morvane {

class CompositorWatch final : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Made on first use, once the application exists; lives as long as it.
    static CompositorWatch& shared();

    bool compositing() const;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

Q_SIGNALS:
    void changed(bool compositing);

private:
    CompositorWatch();
    bool ownerPresent() const;

    void* connection_ = nullptr;  // xcb_connection_t, Qt's own
    std::uint32_t selection_ = 0;  // the _NET_WM_CM_S<n> atom
    std::uint8_t xfixesEvent_ = 0;  // first event code of XFixes; 0 when missing
    bool compositing_ = true;
};

}  // namespace morvane
