// Must not compile: an error's message (only its code may be logged).
#include "PouchCore/Ports/PouchLog.h"

void line(const morvane::CoreError& e) { morvane::PouchLog::discard({"failed: ", e.what()}); }
