// Announcements as accessibility alerts on a hidden object of our own.

#include "PouchUI/Qt/Notices/QtAnnouncer.h"

#include <QAccessible>
#include <QAccessibleEvent>

#include "PouchUI/Core/Design/ScreenReader.h"

namespace morvane {

QtAnnouncer::QtAnnouncer() : speaker_(new QWidget) {
    // Qt treats the widget as shown but puts nothing on the screen.
    speaker_->setAttribute(Qt::WA_DontShowOnScreen);
    speaker_->setObjectName(QStringLiteral("announcement"));
}

QtAnnouncer::~QtAnnouncer() { delete speaker_.data(); }

void QtAnnouncer::announce(const std::string& text) {
    if (!speaker_ || !ScreenReader::isOn()) return;
    // The name is set before the alert goes out, since the event carries no text: a reader takes
    // the words from the object's accessible name.
    speaker_->setAccessibleName(QString::fromStdString(text));
    QAccessibleEvent alert(speaker_.data(), QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

}  // namespace morvane
