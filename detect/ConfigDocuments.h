#pragma once
// Whole documents that are credentials: a service-account key file (JSON),
// an access-key credentials file in CSV form, and a cluster client
// configuration (YAML).

#include <optional>
#include <vector>

#include "detect/StructureHit.h"
#include "detect/Units.h"

namespace morvane::detect::Structure {

// "google.service-account", with the project and the Firebase mark.
std::optional<StructureHit> serviceAccountHit(const Units& text);
// "aws.credentials-csv": the access key id as value, its secret as pairSecret.
std::optional<StructureHit> awsCredentialsHit(const Units& text);
// One CSV line split into trimmed fields; "" inside quotes is one quote.
std::vector<Units> csvFields(const Units& line);
// "kube.config", with the numbers of clusters and users.
std::optional<StructureHit> kubeconfigHit(const Units& text);

}  // namespace morvane::detect::Structure
