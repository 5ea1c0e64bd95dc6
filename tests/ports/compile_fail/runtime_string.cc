// Must not compile: a std::string in a log line.
#include <string>
#include "PouchCore/Ports/PouchLog.h"

void line(const std::string& title) { morvane::PouchLog::discard({"copied ", title}); }
