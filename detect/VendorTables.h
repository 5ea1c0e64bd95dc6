#pragma once
// The fixed naming tables of the detector: which category a vendor or a rule
// belongs to, which vendor a web host or a brand word stands for, which file
// extensions are never read as text, how a file without extension is told
// from its first bytes, and how common image types are named. Built once on
// first use, never changed, readable from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/BrandWords.h"
#include "detect/RuleTable.h"
#include "model/Category.h"

namespace morvane::detect {

namespace Categories {

using Table = std::map<std::string, Category, std::less<>>;

// Vendor name (exact, case included) -> category; 84 entries.
const Table& vendorCategories();
// Rule id -> category; overrides the rule's vendor.
const Table& ruleCategories();

// None when the vendor is not in the table.
std::optional<Category> categoryForVendor(std::string_view vendor);
// The rule id's category, else its vendor's, else other.
Category categoryOfRule(const Rule& rule);
// The one category all rules share; other for none or two or more.
Category categoryOfRules(std::span<const Rule* const> rules);

}  // namespace Categories

namespace VendorTables {

struct HostRow {
    std::string_view vendor;
    std::string_view brandWord;
    std::vector<std::string_view> hosts;  // bare lower-case host names
};

// The 18 rows of fixed hosts and brand words, in order.
const std::vector<HostRow>& hostTable();
// Vendors that stand for formats rather than companies (11).
const std::set<std::string, std::less<>>& genericVendors();
bool isGenericVendor(std::string_view vendor);
// Lower-case extensions whose files are never read as text (23).
const std::set<std::string, std::less<>>& binaryExtensions();
bool isBinaryExtension(std::string_view extension);
// The extension a file without one gets from its first bytes (only the
// first 16 are looked at), or none.
std::optional<std::string> contentExtension(std::span<const std::uint8_t> firstBytes);

// A detector's two naming tables: (host, vendor) pairs, first match wins,
// and lower-case brand word -> vendor.
struct Naming {
    std::vector<std::pair<std::string, std::string>> hostVendors;
    BrandWords brandWords;
};
// The fixed host table followed by the hosts and brand words of every rule
// whose vendor is not generic.
Naming buildNaming(const RuleTable& table);
// A vendor lower-cased with only its ASCII letters and digits kept.
std::string brandWordOf(std::string_view vendor);

}  // namespace VendorTables

namespace Files {
// Extension -> display name of ten image types.
const std::map<std::string, std::string, std::less<>>& imageNames();
}  // namespace Files

}  // namespace morvane::detect
