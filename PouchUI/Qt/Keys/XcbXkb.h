#pragma once
// xcb's XKB extension, for C++: its header names a struct member
// `explicit`, a keyword of C++, so that member reads as `explicit_` here.
// Include this header, never <xcb/xkb.h> itself.

#include <xcb/xcb.h>

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
