/*
 * Gives each category its fixed symbol name and its display name in English and Korean, through
 * two independent switches that hold no state.
 */
#include "model/Category.h"

namespace morvane {

std::string_view categorySymbol(Category c) {
    switch (c) {
    case Category::ai: return "sparkle";
    case Category::dev: return "chevron.left.forwardslash.chevron.right";
    case Category::cloud: return "cylinder.split.1x2";
    case Category::payments: return "creditcard";
    case Category::accounts: return "person.badge.key";
    case Category::home: return "house";
    case Category::documents: return "folder";
    case Category::other: return "tray";
    }
    // Reached only by a value that is no enumerator, such as a bad cast; without a default label,
    // a compiler can warn when a new category lacks its case.
    return "tray";
}

// categoryMovedTo picks the Korean particle by category, not by text, so a changed Korean name may
// need a change there too.
LocalizedText categoryName(Category c) {
    switch (c) {
    case Category::ai: return LocalizedText("AI", "AI");
    case Category::dev: return LocalizedText("Dev tools", "개발 도구");
    case Category::cloud: return LocalizedText("Cloud & data", "클라우드·데이터");
    case Category::payments: return LocalizedText("Payments", "결제");
    case Category::accounts: return LocalizedText("Accounts", "계정");
    case Category::home: return LocalizedText("Home", "집");
    case Category::documents: return LocalizedText("Documents", "문서");
    case Category::other: return LocalizedText("Other", "기타");
    }
    return LocalizedText("Other", "기타");
}

}  // namespace morvane
