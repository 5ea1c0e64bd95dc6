// Must not compile: a string view in a log line.
#include <string_view>
#include "PouchCore/Ports/PouchLog.h"

void line(std::string_view name) { morvane::PouchLog::discard({"name ", name}); }
