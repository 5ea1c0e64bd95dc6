// Must not compile: a whole line from a run-time text.
#include "PouchCore/Ports/PouchLog.h"

void line(const char* message) { morvane::PouchLog::discard(message); }
