/*
 * Builds the shared sign-in message and its noICloud error, and prints a CloudRecord by sizes,
 * leaving out payload bytes.
 */
#include "PouchCore/Ports/CloudTransport.h"

#include <ostream>

namespace morvane {

LocalizedText cloudSignInMessage() {
    return LocalizedText("Set up cloud storage to sync. Your pouch works on this computer meanwhile.",
                         "동기화하려면 클라우드 저장소를 설정하십시오. 그동안에도 이 컴퓨터에서는 파우치를 쓸 수 있습니다.");
}

void PrintTo(const CloudRecord& record, std::ostream* out) {
    *out << "CloudRecord{" << record.recordName << ", " << record.recordType << ", " << record.payload.size()
         << " bytes, v " << record.v << ", ";
    // Tests presence, not size: present but empty fields print "0 bytes of system fields", so the
    // two states stay distinguishable.
    if (record.systemFields) {
        *out << record.systemFields->size() << " bytes of system fields}";
    } else {
        *out << "no system fields}";
    }
}

PouchError cloudNotSignedIn() { return PouchError(PouchError::Code::noICloud, cloudSignInMessage()); }

}  // namespace morvane
