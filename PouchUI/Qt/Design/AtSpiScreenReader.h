#pragma once
// Whether a screen reader runs, as the desktop's accessibility bus says:
// the ScreenReaderEnabled property of org.a11y.Status on org.a11y.Bus
// (/org/a11y/bus) over the session bus. Asked afresh on every read; no
// bus, no service or no answer in time gives none.

#include <QString>

#include "PouchUI/Core/Design/ScreenReader.h"

namespace morvane {

class AtSpiScreenReader final : public ScreenReaderSource {
public:
    // `busName` names a Qt bus connection ("" for the session bus); the
    // service (org.a11y.Bus unless another name is given) gets `timeoutMs`
    // to answer.
    explicit AtSpiScreenReader(QString busName = {}, int timeoutMs = 200,
                               QString service = QStringLiteral("org.a11y.Bus"));
    std::optional<bool> screenReaderEnabled() override;

private:
    QString busName_;
    int timeoutMs_;
    QString service_;
};

}  // namespace morvane
