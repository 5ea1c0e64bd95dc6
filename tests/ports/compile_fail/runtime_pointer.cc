// Must not compile: a pointer to a text built at run time.
#include <string>
#include "PouchCore/Ports/PouchLog.h"

void line(const std::string& title) { morvane::PouchLog::discard({"copied ", title.c_str()}); }
