#pragma once
// The entitlements each program is built with, and the checks the ports run
// before they touch a protected service. On this platform a program's
// entitlements are a table compiled into it; tests put another table in
// place for a while with PouchEntitlements::Override.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvane {

using EntitlementValue = std::variant<bool, std::string, std::vector<std::string>>;
using EntitlementTable = std::map<std::string, EntitlementValue, std::less<>>;

class PouchEntitlements {
public:
    static constexpr const char* keychainGroupsKey = "keychain-access-groups";
    static constexpr const char* cloudServicesKey = "com.apple.developer.icloud-services";
    static constexpr const char* cloudContainersKey = "com.apple.developer.icloud-container-identifiers";
    static constexpr const char* appGroupsKey = "com.apple.security.application-groups";

    // The agent's table: its keychain group, the cloud container with
    // CloudKit, and the app group.
    static const EntitlementTable& agentTable();

    // The entitlement's value, or none.
    static std::optional<EntitlementValue> value(std::string_view key);
    // A list of texts as it is; one text as a list of one; anything else
    // (or nothing) as the empty list.
    static std::vector<std::string> strings(std::string_view key);

    // None when the keychain group is listed; else the one-line reason.
    static std::optional<std::string> keychainProblem(std::string_view group);
    // None when CloudKit (or "*") and the container are listed; else the reason.
    static std::optional<std::string> cloudKitProblem(std::string_view container);

    // Puts `table` in place of this program's table until destroyed.
    class Override {
    public:
        explicit Override(EntitlementTable table);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        EntitlementTable previous_;
    };
};

// The reason text a missing keychain group gives; shared by the ports that
// check it.
std::string keychainGroupProblemText(std::string_view group);

}  // namespace morvane
