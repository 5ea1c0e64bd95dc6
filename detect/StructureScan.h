#pragma once
// The structure scan: one whole text (or one value taken from it) checked
// for secrets and well-known non-secrets recognised by their layout, in a
// fixed order: a PEM block, a private-key block behind a short label,
// public-key lines, a service-account file, a credentials CSV, a cluster
// configuration, a connection URL. At most one hit; pure, any thread.

#include <cstddef>
#include <optional>

#include "detect/ConfigDocuments.h"
#include "detect/ConnectionURLs.h"
#include "detect/OpenSSHKeys.h"
#include "detect/PemKeys.h"
#include "detect/RuleMatcher.h"
#include "detect/RuleTable.h"
#include "detect/StructureHit.h"
#include "detect/Units.h"

namespace morvane::detect::Structure {

// The longest label allowed in front of a private-key block.
inline constexpr std::size_t kMaxKeyLabelUnits = 300;

// Of the context only fileName is read; the table serves the URL rules.
// Without `urls` a connection URL is not looked for: its hit's value is the
// whole text, which a caller that keeps no value that long would refuse.
std::optional<StructureHit> scan(const Units& text, const DetectContext& context, const RuleTable& table,
                                 bool urls = true);

// A private-key block behind a short label (at most two non-blank lines, no
// "=", braces or quotes), with nothing after it; the hit's value is the
// block alone.
std::optional<StructureHit> labelledPrivateKeyHit(const Units& text, const DetectContext& context);

}  // namespace morvane::detect::Structure
