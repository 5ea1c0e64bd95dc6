#pragma once
// Hands the snapshot pictures' card states the proposer around a loaded
// detector. Kept in a file of its own: it speaks the capture card's
// proposer, which the assembly's own proposer type must not meet.

#include <memory>

namespace morvane {

namespace detect {
class Detector;
}

void useDetectorForSnapshots(std::shared_ptr<const detect::Detector> detector);

}  // namespace morvane
