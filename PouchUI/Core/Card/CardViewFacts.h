#pragma once
// The small decisions of the card's drawing, kept apart from the toolkit so
// they can be checked in tables: which symbol and tone a band takes, which
// icon the kind row shows, what the kind chip switches to, how many
// bullets stand for typed text, how many key hints fit the footer, how a
// long .env table is drawn, and how a key cap reads on Linux.

#include <cstdint>
#include <string>
#include <string_view>

#include "PouchUI/Core/Card/Band.h"
#include "PouchUI/Core/Notices/NoticeLook.h"
#include "model/ItemKind.h"
#include "model/Proposal.h"

namespace morvane::CardViewFacts {

// The band takes the tones every notice takes.
using NoticeTone = morvane::NoticeTone;

NoticeTone bandTone(Band::Case band);
std::string_view bandSymbol(Band::Case band);

// The kind row's icon: a note for a .env block kept as one note, the
// network symbol for a home password with a site, else the kind's own.
std::string_view kindRowIcon(const Proposal* proposal, ItemKind kind);
// Whether the capture is a network password: home, with a site.
bool isNetwork(const Proposal& proposal);
// The kind a click on the chip switches to: key → password → note → key;
// any other kind counts as key.
ItemKind nextKind(ItemKind kind);

// Bullets standing for `typed` characters when no field is hosted: 1 to 24.
int typingBullets(std::int64_t typed);

// How many of the footer's key hints show in `available` points: all
// three (first, next, close) when they fit with 12 between them, else next
// and close, else close alone, else none.
int hintsThatFit(double first, double next, double close, double available, double spacing = 12);

// How the .env table's body is drawn for `rows` lines: all of them in a
// stack below eight; from eight on, seven rows high, scrolling in the live
// card (a field is hosted) and fading out its last 12 points otherwise.
enum class TableBody { stack, scroll, fade };
TableBody tableBody(int rows, bool live);

// A key cap's text as a Linux keyboard reads: the Command, Option, Control
// and Shift marks become Ctrl, Alt, Super and Shift joined with "+", and
// the Return, Delete, Tab, Space and Escape marks become Enter, Backspace,
// Tab, Space and Esc.
std::string linuxKeycap(std::string_view cap);

}  // namespace morvane::CardViewFacts
