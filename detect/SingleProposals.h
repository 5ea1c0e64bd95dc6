#pragma once
// Proposals for one value: a finding that rules recognised, a text that one
// of the rule-less shapes recognised (Wi-Fi, login, recovery key, recovery
// codes, app-specific password, otpauth URI, license key, typed password),
// and the fallback for a value nothing recognised. Each gives the proposal's
// title, kind, category, two-language kind label, rule id, env name,
// account, site, expiry and choices, with the one value to keep.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "detect/BlockProposals.h"
#include "detect/Detection.h"
#include "detect/Facts.h"
#include "detect/Pipeline.h"
#include "detect/RuleMatcher.h"
#include "detect/RuleTable.h"
#include "detect/Units.h"
#include "detect/VendorTables.h"
#include "model/Date.h"
#include "model/Language.h"
#include "model/Source.h"

namespace morvane::detect {

class SingleProposals {
public:
    SingleProposals(std::shared_ptr<const RuleTable> table, std::shared_ptr<const VendorTables::Naming> naming);

    // The password of a Wi-Fi network's QR text; the network name is the site.
    Detection wifiProposal(const Units& ssid, const Units& password, Language language) const;
    // A login note: the password, its user name and maybe its site.
    Detection loginProposal(const Units& user, const Units& password, const std::optional<Units>& site,
                            Language language) const;
    // One finding with at least one candidate.
    Detection ruleProposal(const Finding& finding, PipelineFormat format, Language language,
                           const FileHint* hint) const;
    // One finding without candidates, read by the rule-less shapes; none when
    // no shape applies.
    std::optional<Detection> shapeProposal(const Finding& finding, const Units& text, const DetectContext& context,
                                           const std::optional<Source>& source, Language language,
                                           const FileHint* hint) const;
    // What a value that no rule and no shape recognised becomes.
    Detection fallbackProposal(const Finding& finding, const Units& text, Language language,
                               const FileHint* hint) const;

    // The rule's label with the mode, followed by the SSH key type, the PEM
    // key type and "passphrase" when the facts know them.
    static LocalizedText kindLabel(const Rule& rule, std::optional<ModeId> mode, const Facts& facts);
    // "ed25519" -> "Ed25519", "rsa-4096" -> "RSA 4096", "ecdsa-256" ->
    // "ECDSA 256", ...; none for any other text.
    static std::optional<std::string> sshKeyName(std::string_view keyType);
    // An ISO-8601 internet date and time, with or without fractional seconds.
    static std::optional<Date> expiryDate(const std::optional<std::string>& text);
    // A short title for a site: a vendor or host for a URL, the text itself
    // when it is short and holds no "@".
    std::string siteTitle(std::string_view site) const;
    std::optional<std::string> vendorForHost(std::string_view host) const;
    std::optional<std::string> codesVendor(const std::optional<std::string>& file,
                                           const std::optional<std::string>& host) const;
    // The one category the brand words of a name agree on.
    std::optional<Category> categoryForName(const Units& name) const;

private:
    std::shared_ptr<const RuleTable> table_;
    std::shared_ptr<const VendorTables::Naming> naming_;
    BlockProposals blocks_;
};

}  // namespace morvane::detect
