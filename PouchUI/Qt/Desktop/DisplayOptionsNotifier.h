#pragma once
// Says when the desktop's display options (contrast, transparency,
// animations, light or dark) may have changed. One per process; whatever
// watches the desktop calls `notify`, and the surfaces' hosts listen.

#include <QObject>

namespace morvane {

class DisplayOptionsNotifier : public QObject {
    Q_OBJECT
public:
    static DisplayOptionsNotifier& shared();
    void notify() { Q_EMIT changed(); }
Q_SIGNALS:
    void changed();
};

}  // namespace morvane
