/*
 * Tells whether the process may use a keychain group or cloud container by looking its name up in
 * one process-wide table. Both checks read through strings() and value(), and value() takes the
 * mutex for each lookup. An Override swaps the table under the same mutex.
 */
#include "PouchCore/Ports/PouchEntitlements.h"

#include <algorithm>

namespace morvane {

namespace {

std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}

EntitlementTable& currentTable() {
    // A copy made at first use, so an Override leaves agentTable() itself unchanged. Callers hold
    // tableMutex() while they use the reference.
    static EntitlementTable table = PouchEntitlements::agentTable();
    return table;
}

bool listHas(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

const EntitlementTable& PouchEntitlements::agentTable() {
    static const EntitlementTable table{
        {keychainGroupsKey, std::vector<std::string>{"KX7WQ2PJ4N.dev.morvane.app.agent"}},
        {cloudServicesKey, std::vector<std::string>{"CloudKit"}},
        {cloudContainersKey, std::vector<std::string>{"iCloud.dev.morvane.app"}},
        {appGroupsKey, std::vector<std::string>{"KX7WQ2PJ4N.dev.morvane.app"}},
    };
    return table;
}

std::optional<EntitlementValue> PouchEntitlements::value(std::string_view key) {
    std::lock_guard lock(tableMutex());
    const auto& table = currentTable();
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    // Returned as a copy, so it stays valid once the lock is gone and the table is swapped.
    return it->second;
}

std::vector<std::string> PouchEntitlements::strings(std::string_view key) {
    auto v = value(key);
    if (!v) return {};
    if (auto* list = std::get_if<std::vector<std::string>>(&*v)) return *list;
    if (auto* one = std::get_if<std::string>(&*v)) return {*one};
    return {};
}

std::string keychainGroupProblemText(std::string_view group) {
    return "this process isn't entitled to the Keychain group " + std::string(group);
}

std::optional<std::string> PouchEntitlements::keychainProblem(std::string_view group) {
    if (listHas(strings(keychainGroupsKey), group)) return std::nullopt;
    return keychainGroupProblemText(group);
}

std::optional<std::string> PouchEntitlements::cloudKitProblem(std::string_view container) {
    auto services = strings(cloudServicesKey);
    // "*" stands in for the service only; the container must still be listed by name.
    if (!listHas(services, "CloudKit") && !listHas(services, "*"))
        return std::string("this process has no com.apple.developer.icloud-services entitlement for CloudKit");
    if (listHas(strings(cloudContainersKey), container)) return std::nullopt;
    return "this process isn't entitled to the container " + std::string(container);
}

PouchEntitlements::Override::Override(EntitlementTable table) {
    std::lock_guard lock(tableMutex());
    previous_ = std::move(currentTable());
    currentTable() = std::move(table);
}

// Nested overrides must end in reverse order: if A starts before B, B holds A's table, and ending
// A first would let B put A's table back.
PouchEntitlements::Override::~Override() {
    std::lock_guard lock(tableMutex());
    currentTable() = std::move(previous_);
}

}  // namespace morvane
