#include "model/ThreadName.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

namespace morvane {

void nameThisThread(const char* name) noexcept {
    // pthread_setname_np refuses (ERANGE) a name longer than the kernel's
    // 16 bytes with its terminator, so it is cut here.
    char cut[16] = {};
    std::memcpy(cut, name, std::min(std::strlen(name), sizeof cut - 1));
    ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace morvane
