// Must compile: every form a log line may be built from.
#include "PouchCore/Ports/PouchLog.h"

void lines(const morvane::CoreError& error, int attempts, std::size_t count) {
    using namespace morvane;
    PouchLogLine a = "a literal";
    PouchLogLine b{"code ", codeOf(error), ", attempt ", attempts, " of ", count};
    PouchLogLine c{"pouch error ", PouchError::Code::locked};
    PouchLog::discard(a);
    PouchLog::discard(b);
    PouchLog::discard(c);
    PouchLog::discard({"state not saved: ", codeOf(error)});
    PouchLog::discard("sync started");
}
