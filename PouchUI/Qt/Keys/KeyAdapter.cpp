#include "PouchUI/Qt/Keys/KeyAdapter.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <utility>

#include "PouchUI/Qt/Desktop/X11Atoms.h"
#include "PouchUI/Qt/Keys/KeymapChanges.h"

namespace morvane {

namespace {

// evdev code → canonical key code. On Linux Ctrl plays ⌘, Super plays ⌃,
// so the Ctrl keys take the command keys' codes and the Super keys the
// control keys'.
constexpr std::pair<std::uint16_t, std::uint16_t> kEvdev[] = {
    {1, 53},    // Escape
    {2, 18},    {3, 19},    {4, 20},    {5, 21},    {6, 23},    {7, 22},    {8, 26},    {9, 28},    {10, 25},
    {11, 29},   // 1 … 9, 0
    {12, 27},   // minus
    {13, 24},   // equal
    {14, 51},   // backspace: Delete
    {15, 48},   // Tab
    {16, 12},   {17, 13},   {18, 14},   {19, 15},   {20, 17},   {21, 16},   {22, 32},   {23, 34},   {24, 31},
    {25, 35},   // q w e r t y u i o p
    {26, 33},   // [
    {27, 30},   // ]
    {28, 36},   // Return
    {29, 55},   // left Ctrl: ⌘
    {30, 0},    {31, 1},    {32, 2},    {33, 3},    {34, 5},    {35, 4},    {36, 38},   {37, 40},
    {38, 37},   // a s d f g h j k l
    {39, 41},   // ;
    {40, 39},   // '
    {41, 50},   // `
    {42, 56},   // left Shift
    {43, 42},   // backslash
    {44, 6},    {45, 7},    {46, 8},    {47, 9},    {48, 11},   {49, 45},   {50, 46},  // z x c v b n m
    {51, 43},   // ,
    {52, 47},   // .
    {53, 44},   // /
    {54, 60},   // right Shift
    {55, 67},   // keypad *
    {56, 58},   // left Alt: ⌥
    {57, 49},   // Space
    {58, 57},   // Caps Lock
    {59, 122},  {60, 120},  {61, 99},   {62, 118},  {63, 96},   {64, 97},   {65, 98},   {66, 100},  {67, 101},
    {68, 109},  // F1 … F10
    {69, 71},   // Num Lock: keypad clear
    {71, 89},   {72, 91},   {73, 92},   // keypad 7 8 9
    {74, 78},   // keypad -
    {75, 86},   {76, 87},   {77, 88},   // keypad 4 5 6
    {78, 69},   // keypad +
    {79, 83},   {80, 84},   {81, 85},   // keypad 1 2 3
    {82, 82},   // keypad 0
    {83, 65},   // keypad .
    {86, 10},   // the extra key of ISO keyboards
    {87, 103},  {88, 111},  // F11, F12
    {96, 76},   // keypad Enter
    {97, 54},   // right Ctrl: right ⌘
    {98, 75},   // keypad /
    {100, 61},  // right Alt: right ⌥
    {102, 115},  // Home
    {103, 126},  // ↑
    {104, 116},  // Page Up
    {105, 123},  // ←
    {106, 124},  // →
    {107, 119},  // End
    {108, 125},  // ↓
    {109, 121},  // Page Down
    {110, 114},  // Insert: Help
    {111, 117},  // forward delete
    {113, 74},   // mute
    {114, 73},   // volume down
    {115, 72},   // volume up
    {117, 81},   // keypad =
    {125, 59},   // left Super: ⌃
    {126, 62},   // right Super: right ⌃
    {183, 105}, {184, 107}, {185, 113}, {186, 106}, {187, 64}, {188, 79}, {189, 80}, {190, 90},  // F13 … F20
};

constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> table{};
    for (auto& code : table) code = KeyCode::none;
    for (const auto& [evdev, code] : kEvdev) table[evdev] = code;
    return table;
}
constexpr std::array<std::uint16_t, 256> kTable = makeTable();

xkb_keymap* displayKeymap(xkb_context* context) {
    xcb_connection_t* c = appX11Connection();
    if (!c) return nullptr;
    if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
        return nullptr;
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
    if (device < 0) return nullptr;
    return xkb_x11_keymap_new_from_device(context, c, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

KeyAdapter::KeyAdapter(xkb_context* context, xkb_keymap* keymap, bool fromDisplay)
    : context_(context), keymap_(keymap), state_(xkb_state_new(keymap)), fromDisplay_(fromDisplay) {}

KeyAdapter::~KeyAdapter() {
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    xkb_context_unref(context_);
}

std::unique_ptr<KeyAdapter> KeyAdapter::forDisplay() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return nullptr;
    // Watched from before the reading, so no change after it goes unheard.
    KeymapChanges* changes = KeymapChanges::shared();
    const std::uint64_t readAt = changes ? changes->count() : 0;
    xkb_keymap* keymap = displayKeymap(context);
    if (!keymap) {
        xkb_context_unref(context);
        return nullptr;
    }
    auto adapter = std::unique_ptr<KeyAdapter>(new KeyAdapter(context, keymap, true));
    adapter->readAt_ = readAt;
    return adapter;
}

std::unique_ptr<KeyAdapter> KeyAdapter::fromNames(const Names& names) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context) return nullptr;
    const xkb_rule_names rmlvo{orNull(names.rules), orNull(names.model), orNull(names.layout),
                               orNull(names.variant), orNull(names.options)};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &rmlvo, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return nullptr;
    }
    return std::unique_ptr<KeyAdapter>(new KeyAdapter(context, keymap, false));
}

bool KeyAdapter::refresh() {
    if (!fromDisplay_) return false;
    const KeymapChanges* changes = KeymapChanges::shared();
    if (changes && changes->count() == readAt_) return false;
    return reload();
}

bool KeyAdapter::reload() {
    if (!fromDisplay_) return false;
    const KeymapChanges* changes = KeymapChanges::shared();
    const std::uint64_t readAt = changes ? changes->count() : 0;
    xkb_keymap* keymap = displayKeymap(context_);
    if (!keymap) return false;
    xkb_state* state = xkb_state_new(keymap);
    if (!state) {
        xkb_keymap_unref(keymap);
        return false;
    }
    xkb_state_unref(state_);
    xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    state_ = state;
    readAt_ = readAt;
    return true;
}

std::uint16_t KeyAdapter::canonicalCode(std::uint32_t evdevCode) {
    return evdevCode < kTable.size() ? kTable[evdevCode] : KeyCode::none;
}

std::string KeyAdapter::characters(std::uint32_t x11Keycode, std::uint32_t layoutGroup) const {
    if (!state_ || x11Keycode < xkb_keymap_min_keycode(keymap_) || x11Keycode > xkb_keymap_max_keycode(keymap_))
        return {};
    // Only the layout group: no modifier is held, so the first level is read
    // (the layout index wraps as the server wraps it).
    xkb_state_update_mask(state_, 0, 0, 0, 0, 0, layoutGroup);
    const xkb_layout_index_t layout = xkb_state_key_get_layout(state_, x11Keycode);
    if (layout == XKB_LAYOUT_INVALID) return {};
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap_, x11Keycode, layout, 0, &syms);
    std::string out;
    for (int i = 0; i < count; ++i) {
        char buffer[8] = {};
        const int n = xkb_keysym_to_utf8(syms[i], buffer, sizeof buffer);
        // n counts the terminating NUL. Appended by iterators: GCC misreads
        // a counted append of a local buffer as an overlapping copy.
        if (n > 1 && n <= static_cast<int>(sizeof buffer)) out.insert(out.end(), buffer, buffer + (n - 1));
    }
    return out;
}

KeyInput KeyAdapter::input(std::uint32_t x11Keycode, Qt::KeyboardModifiers modifiers, std::uint32_t layoutGroup,
                           bool isRepeat) const {
    KeyInput key;
    key.keyCode = x11Keycode >= 8 ? canonicalCode(x11Keycode - 8) : KeyCode::none;
    key.characters = characters(x11Keycode, layoutGroup);
    key.command = modifiers.testFlag(Qt::ControlModifier);
    key.option = modifiers.testFlag(Qt::AltModifier);
    key.control = modifiers.testFlag(Qt::MetaModifier);
    key.shift = modifiers.testFlag(Qt::ShiftModifier);
    key.isRepeat = isRepeat;
    return key;
}

KeyInput KeyAdapter::fromQtKey(const QKeyEvent& event) {
    KeyInput key;
    key.keyCode = KeyCode::none;
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    key.command = modifiers.testFlag(Qt::ControlModifier);
    key.option = modifiers.testFlag(Qt::AltModifier);
    key.control = modifiers.testFlag(Qt::MetaModifier);
    key.shift = modifiers.testFlag(Qt::ShiftModifier);
    key.isRepeat = event.isAutoRepeat();

    static constexpr std::pair<int, std::uint16_t> named[] = {
        {Qt::Key_Return, KeyCode::returnKey}, {Qt::Key_Enter, KeyCode::keypadEnter},
        {Qt::Key_Tab, KeyCode::tab},          {Qt::Key_Backtab, KeyCode::tab},
        {Qt::Key_Space, KeyCode::space},      {Qt::Key_Backspace, KeyCode::deleteKey},
        {Qt::Key_Escape, KeyCode::escape},    {Qt::Key_Period, KeyCode::period},
        {Qt::Key_Comma, KeyCode::comma},      {Qt::Key_Left, KeyCode::left},
        {Qt::Key_Right, KeyCode::right},      {Qt::Key_Down, KeyCode::down},
        {Qt::Key_Up, KeyCode::up},
    };
    const int qtKey = event.key();
    for (const auto& [k, code] : named)
        if (k == qtKey) key.keyCode = code;
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) {
        key.keyCode = KeyCode::letters().at(static_cast<char32_t>(qtKey - Qt::Key_A + 'a'));
    } else if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) {
        const int digit = qtKey - Qt::Key_0;
        const auto& table = modifiers.testFlag(Qt::KeypadModifier) ? KeyCode::keypad() : KeyCode::digitRow();
        for (const auto& [code, d] : table)
            if (d == digit) key.keyCode = code;
    }
    // Keys that stand for a character carry it as their Qt key (upper case).
    if (qtKey >= 0x21 && qtKey <= 0x10FFFF && qtKey != 0x7F && !(qtKey >= 0x80 && qtKey < 0xA0))
        icu::UnicodeString(u_tolower(static_cast<UChar32>(qtKey))).toUTF8String(key.characters);
    else if (qtKey == Qt::Key_Space)
        key.characters = " ";
    return key;
}

KeyInput KeyAdapter::input(const QKeyEvent& event) const {
    if (event.nativeScanCode() == 0) return fromQtKey(event);
    // The X11 state keeps the layout group in bits 13 and 14.
    const std::uint32_t group = (event.nativeModifiers() >> 13) & 0x3;
    return input(event.nativeScanCode(), event.modifiers(), group, event.isAutoRepeat());
}

bool isModifierKey(int key) {
    return key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Shift || key == Qt::Key_Meta ||
           key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_AltGr;
}

}  // namespace morvane
