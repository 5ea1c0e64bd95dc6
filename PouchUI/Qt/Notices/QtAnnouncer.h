#pragma once
// Announcements through the desktop's accessibility bus: when the screen
// reader layer says a reader runs, the text becomes the accessible name of
// a hidden announcement object and an alert is raised on it, which AT-SPI
// readers speak at once. Without a reader nothing is sent.

#include <QPointer>
#include <QWidget>

#include "PouchUI/Core/Notices/Announcer.h"

namespace morvane {

class QtAnnouncer final : public Announcer {
public:
    QtAnnouncer();
    ~QtAnnouncer() override;
    void announce(const std::string& text) override;

private:
    QPointer<QWidget> speaker_;
};

}  // namespace morvane
