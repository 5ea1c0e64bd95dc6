#include "PouchUI/Qt/Hotkey/KdeShortcutHotkey.h"

#include <gtest/gtest.h>

#include <Qt>

namespace morvane {
namespace {

// A key KDE's shortcut service holds, as the texts name it: the agent's
// modifier names in their order, then the key's own name.
TEST(KdeShortcutKey, ReadsAsPeopleReadKeys) {
    const int ctrl = Qt::ControlModifier, alt = Qt::AltModifier, shift = Qt::ShiftModifier, meta = Qt::MetaModifier;
    const struct {
        int key;
        const char* shown;
    } cases[] = {
        {meta | ctrl | alt | Qt::Key_V, "Ctrl+Alt+Super+V"},
        {meta | shift | Qt::Key_K, "Shift+Super+K"},
        {alt | Qt::Key_F5, "Alt+F5"},
        {meta | Qt::Key_Space, "Super+Space"},
        {ctrl | int(Qt::KeypadModifier) | Qt::Key_5, "Ctrl+Num+5"},
        {Qt::Key_Print, "Print"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(KdeShortcutHotkey::display(c.key), c.shown);
    }
}

}  // namespace
}  // namespace morvane
