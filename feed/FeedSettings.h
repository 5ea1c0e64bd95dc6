#pragma once
// The feed's build settings (feed/CMakeLists.txt), with the same defaults
// for builds that do not pass them (the fuzz build). The default keys are
// placeholders: such a build trusts no feed and counts no bundle notarized.

#ifndef MORVANE_FEED_HOST
#define MORVANE_FEED_HOST "updates.morvane.dev"
#endif
#ifndef MORVANE_FEED_NOTES_PREFIX
#define MORVANE_FEED_NOTES_PREFIX "https://morvane.dev/"
#endif
#ifndef MORVANE_FEED_SITE
#define MORVANE_FEED_SITE "morvane.dev"
#endif
#ifndef MORVANE_FEED_RELEASE_KEY_ID
#define MORVANE_FEED_RELEASE_KEY_ID ""
#endif
#ifndef MORVANE_FEED_RELEASE_KEY_SPKI
#define MORVANE_FEED_RELEASE_KEY_SPKI ""
#endif
#ifndef MORVANE_FEED_BACKUP_KEY_ID
#define MORVANE_FEED_BACKUP_KEY_ID ""
#endif
#ifndef MORVANE_FEED_BACKUP_KEY_SPKI
#define MORVANE_FEED_BACKUP_KEY_SPKI ""
#endif
#ifndef MORVANE_FEED_RETIRED_KEY_IDS
#define MORVANE_FEED_RETIRED_KEY_IDS "5b1e0f7c9a3d2e84"
#endif
#ifndef MORVANE_BUNDLE_NOTARY_KEY
#define MORVANE_BUNDLE_NOTARY_KEY ""
#endif
