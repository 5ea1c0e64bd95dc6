// The four sheets drawn in every state, light and dark, English and
// Korean, over the desk: reveal (grouped, codes, note), the password sheet
// in its six flows (suggestion, own password with the meter, refusals,
// busy, the key replacement), the edit sheet for a note and a value, the
// recovery key, and the login-password prompt. Besides the pictures: which
// rows each password state shows, the meter's level, the prompt's rows
// following its model, and the secret boxes telling assistive technology
// the value only while a screen reader runs.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PictureSupport.h"
#include "PouchUI/Core/Design/ScreenReader.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Sheets/SheetViews.h"

namespace morvane {
namespace {

using testing::kLooks;
using testing::Look;
using testing::savePicture;

// Sheets are built from small structs and models, put on a desk widget and rendered, to be looked
// at as pictures or questioned as widgets. picture() calls its maker once for each look, so every
// image gets a freshly built sheet in its own language. The other tests keep a SheetScene and find
// widgets by C++ type, object name or accessible name; some then change the shared model and
// expect the view to have followed by the next statement. The ScreenReader override is shared by
// the whole process, so the tests that set it lift it again at the end.
SecretBytes secret(std::string_view text) { return SecretBytes(text); }

// The id is fixed because no test here tells items apart by it; facts such as codes are added by
// the caller.
ItemHead head(ItemKind kind, std::string title) {
    ItemHead h;
    h.id = "i1";
    h.title = std::move(title);
    h.kind = kind;
    return h;
}

// The desk with one sheet on it, environment set before the sheet is made.
class SheetScene : public DeskBackdrop {
public:
    // The maker runs after the theme is set and gets the environment's language. It answers a
    // widget that the scene then adopts and deletes.
    SheetScene(const ThemeEnvironment& env, const std::function<QWidget*(Language)>& make) {
        ThemeScope::set(this, env);
        sheet = make(env.language);
        sheet->setParent(this);
        // The geometry is set after setParent(), because setParent() moves a widget to (0, 0) of
        // its new parent.
        sheet->setGeometry(QRect(QPoint(24, 24), sheetViewSize(sheet)));
        // Leaves the same 24 units of desk on the far sides as the position above leaves on the
        // near ones.
        resize(sheet->width() + 48, sheet->height() + 48);
    }
    QWidget* sheet;
};

// Name and look together make the file name, so a name used twice would overwrite the earlier
// pictures. The assertion inside returns from this helper alone: after a null image the remaining
// looks are skipped but the calling test carries on.
void picture(const std::string& name, const std::function<QWidget*(Language)>& make) {
    for (const auto& v : kLooks) {
        ThemeEnvironment env;
        env.language = v.language;
        env.surfaceMode = SurfaceMode::snapshot;
        env.isSnapshot = true;
        SheetScene scene(env.withScheme(v.scheme), make);
        const QImage image = Snapshot::render(scene);
        ASSERT_FALSE(image.isNull()) << name;
        savePicture(image, "sheet-" + name + "-" + v.name);
    }
}

// Content and model are held by shared pointers, so copies of the sheet go on sharing them. The
// head goes into the content along with the value, because its kind and facts belong to what is
// shown.
RevealSheet reveal(ItemHead h, std::string_view value, int seconds) {
    RevealSheet sheet;
    sheet.title = h.title;
    sheet.content = std::make_shared<RevealContent>(RevealContent::from(secret(value), h));
    sheet.model = std::make_shared<RevealModel>(seconds);
    return sheet;
}

TEST(SheetPictureTest, Reveal) {
    picture("reveal-password", [](Language l) {
        return makeRevealView(reveal(head(ItemKind::password, "Stripe live key"), "sk7Q-4402-ab9Z-x1", 10), l);
    });
    // Three seconds instead of ten, to picture the countdown close to its end.
    picture("reveal-countdown", [](Language l) {
        return makeRevealView(reveal(head(ItemKind::key, "GitHub token"), "ghp_R2d2C3p0Xw91kLmN0pQrStUv", 3), l);
    });
    ItemHead codes = head(ItemKind::codes, "Backup codes");
    codes.codes = CodesInfo{5, 3};
    // The text mixes plain and carriage-return line ends with a blank line and a closing newline.
    // Five codes remain when those are set aside, the first number in CodesInfo{5, 3}.
    picture("reveal-codes", [codes](Language l) {
        return makeRevealView(reveal(codes, "12345-67890\n23456-78901\r\n34567-89012\n\n45678-90123\n56789-01234\n", 10), l);
    });
    picture("reveal-note", [](Language l) {
        return makeRevealView(reveal(head(ItemKind::note, "Wi-Fi at home"),
                                     "Network: Lantern\nPassword: mild-otter-41\n\nRouter admin at 192.168.0.1", 7),
                              l);
    });
}

// One password state as plain data. No typed text is kept: typed holds a number for each box, and
// where a state also has a strength, the first of them equals the strength's first number, as with
// 7 and {7, 30}.
struct PasswordState {
    const char* name;
    PasswordMode mode;
    bool suggestion = false;
    bool own = false;
    std::optional<PasswordStrength> strength;
    // A key and not a sentence, so that one state can give its error in either language.
    std::optional<WordKey> error;
    bool busy = false;
    bool replace = false;
    std::vector<std::int64_t> typed;
};

// Turns a table row into a live model. It is built anew for each language, because the error is
// stored in the model as finished words.
std::shared_ptr<PasswordModel> passwordModel(const PasswordState& s, Language language) {
    // The suggested phrase is passed only in states that offer one; otherwise the model gets an
    // empty optional.
    auto model = std::make_shared<PasswordModel>(
        s.mode, s.typed, s.suggestion ? std::optional(secret("lantern otter maple quartz ember sky")) : std::nullopt,
        s.strength);
    model->setOwnPassword(s.own);
    model->setBusy(s.busy);
    model->setConfirmReplace(s.replace);
    if (s.error) model->setError(Words(language).t(*s.error));
    return model;
}

// The defaults let a table row stop at the last value it cares about. The order must follow
// PasswordState's fields, and as several of them are bools, a swapped pair would still compile.
PasswordState state(const char* name, PasswordMode mode, bool suggestion = false, bool own = false,
                    std::optional<PasswordStrength> strength = std::nullopt, std::optional<WordKey> error = std::nullopt,
                    bool busy = false, bool replace = false, std::vector<std::int64_t> typed = {}) {
    return PasswordState{name, mode, suggestion, own, strength, error, busy, replace, std::move(typed)};
}

// Twelve states in four looks make 48 pictures. Each name ends up in a file name and must be
// unique. The numbers are chosen to fit the error beside them: the mismatch has 16 in one box and
// 15 in the other, and the short one has 7.
const PasswordState kPasswordStates[] = {
    state("add-suggestion", PasswordMode::add, true),
    state("add-own-empty", PasswordMode::add, true, true, PasswordStrength{0, 0}),
    state("add-own-short", PasswordMode::add, false, true, PasswordStrength{7, 30}, WordKey::pwTooShort, false, false, {7, 0}),
    state("add-own-easy", PasswordMode::add, false, true, PasswordStrength{12, 40}, std::nullopt, false, false, {12, 12}),
    state("add-own-mismatch", PasswordMode::add, false, true, PasswordStrength{16, 60}, WordKey::pwMismatch, false, false,
          {16, 15}),
    state("change-strong-busy", PasswordMode::change, false, true, PasswordStrength{30, 90}, std::nullopt, true, false,
          {30, 30}),
    state("change-suggestion", PasswordMode::change, true),
    state("remove-wrong", PasswordMode::remove, false, false, std::nullopt, WordKey::pwWrong, false, false, {9}),
    state("confirm", PasswordMode::confirm, false, false, std::nullopt, std::nullopt, false, false, {0}),
    state("enter", PasswordMode::enter, false, false, std::nullopt, std::nullopt, false, false, {14}),
    state("recovery-wrong", PasswordMode::enterRecoveryKey, false, false, std::nullopt, WordKey::rkWrong, false, false, {40}),
    state("recovery-replace", PasswordMode::enterRecoveryKey, false, false, std::nullopt, std::nullopt, false, true),
};

TEST(SheetPictureTest, PasswordStates) {
    for (const auto& s : kPasswordStates) {
        // Capturing the row by reference is fine, since the table is static and picture() has
        // finished with the maker when it returns.
        picture(std::string("password-") + s.name, [&s](Language l) {
            PasswordSheet sheet;
            sheet.model = passwordModel(s, l);
            // The same numbers go to the model and to the boxes, so the drawn fields agree with
            // the strength and error around them.
            return makePasswordView(sheet, l, SheetPlaceholders{s.typed, std::nullopt});
        });
    }
}

TEST(SheetPictureTest, EditAndRecoveryKey) {
    picture("edit-note", [](Language l) {
        EditSheet sheet;
        sheet.head = head(ItemKind::note, "Wi-Fi at home");
        // The note's text comes in as a placeholder, since the head carries only its title and
        // kind.
        return makeEditView(sheet, l, SheetPlaceholders{{}, secret("Network: Lantern\nPassword: mild-otter-41")});
    });
    picture("edit-password", [](Language l) {
        EditSheet sheet;
        // A title this long shows how the sheet copes when it doesn't fit in a short line.
        sheet.head = head(ItemKind::password, "Bank of the North, online banking sign-in for the family account");
        return makeEditView(sheet, l, SheetPlaceholders{{5}, std::nullopt});
    });
    picture("edit-file", [](Language l) {
        EditSheet sheet;
        sheet.head = head(ItemKind::file, "id_ed25519");
        return makeEditView(sheet, l);
    });
    picture("recovery-key", [](Language l) {
        RecoveryKeySheet sheet;
        // The first literal ends in a space, which keeps the last word of one line and the first
        // of the next apart; joined, they are 24 words.
        sheet.key = secret(
            "abandon ability able about above absent absorb abstract absurd abuse access accident account accuse "
            "achieve acid acoustic acquire across act action actor actress actual");
        sheet.shown = sheet.key;
        return makeRecoveryKeyView(sheet, l);
    });
}

// Widgets of a kind under the sheet that are not hidden.
// The views are plain widgets without meta-objects: found by their C++ type.
template <class W>
std::vector<W*> childrenOf(QWidget* root) {
    std::vector<W*> out;
    // findChildren() goes through the whole tree below root, not just its direct children. Hidden
    // widgets are included, which lets a test take hold of the meter before it shows.
    for (auto* w : root->findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<W*>(w)) out.push_back(typed);
    return out;
}

// Counts with isVisibleTo(), which also leaves out a widget whose parent is hidden and works while
// the scene isn't on screen.
template <class W>
int shownCount(QWidget* root) {
    int n = 0;
    for (auto* w : childrenOf<W>(root))
        if (w->isVisibleTo(root)) ++n;
    return n;
}

TEST(SheetPictureTest, PasswordRowsFollowTheModel) {
    ThemeEnvironment env;
    env.isSnapshot = true;
    PasswordSheet sheet;
    sheet.model = passwordModel(state("", PasswordMode::add, true), Language::en);
    SheetScene scene(env, [&](Language l) { return makePasswordView(sheet, l); });
    const auto meters = childrenOf<StrengthMeterView>(scene.sheet);
    // Must stop the test here, because front() on an empty vector is undefined. The one pointer is
    // used to the end, so the view has to show and hide this meter rather than build another.
    ASSERT_EQ(meters.size(), 1u);
    auto* meter = meters.front();
    EXPECT_TRUE(meter->isHidden() || !meter->isVisibleTo(scene.sheet));
    EXPECT_EQ(shownCount<LinkButton>(scene.sheet), 1);
    sheet.model->setOwnPassword(true);
    // No event loop runs between the setter and this check, so the view must react within the call
    // itself.
    EXPECT_TRUE(meter->isVisibleTo(scene.sheet));
    sheet.model->setStrength(PasswordStrength{11, 80});
    // The level is tooShort in spite of the high second number, 80: eleven is too few on its own
    // account.
    EXPECT_EQ(meter->level(), PasswordStrength::Level::tooShort);
    // Removing asks for no new password, so both the meter and the link that belongs to choosing
    // one must go.
    sheet.model->setAction(PasswordMode::remove);
    EXPECT_FALSE(meter->isVisibleTo(scene.sheet));
    EXPECT_EQ(shownCount<LinkButton>(scene.sheet), 0);
}

TEST(SheetPictureTest, SecretBoxesSpeakTheValueOnlyToAScreenReader) {
    ThemeEnvironment env;
    env.isSnapshot = true;
    SheetScene scene(env, [](Language l) {
        return makeRevealView(reveal(head(ItemKind::password, "Stripe"), "abcd1234", 10), l);
    });
    // Found by object name, and checked before the override is set, so a failure here leaves no
    // override behind.
    auto* box = scene.sheet->findChild<QWidget*>(QStringLiteral("secretBox"));
    ASSERT_NE(box, nullptr);
    // The label is worked out at each asking: the same box first gives the count, 8 for
    // "abcd1234", and then the value once a reader is reported as running.
    ScreenReader::setOverride(false);
    EXPECT_EQ(secretBoxSpokenLabel(box).toStdString(), "Shown on screen, 8 characters");
    ScreenReader::setOverride(true);
    EXPECT_EQ(secretBoxSpokenLabel(box).toStdString(), "abcd1234");
    // An empty optional lifts the override; left in place, it would carry over into later tests in
    // the same process.
    ScreenReader::setOverride(std::nullopt);
}

// A note or file of megabytes shows what fits its frame, as its first part
// would, and at once: laying the whole text out took seconds at every
// drawing, with the agent answering nothing meanwhile. The count given to
// assistive technology is still that of the whole text.
TEST(SheetPictureTest, ARevealOfALongTextDrawsOnlyWhatItsFrameShows) {
    std::string whole;
    // Adds whole lines until 4 MiB is reached, so the text runs over by less than a line. The
    // numbering makes every line different, and the Korean words make its bytes outnumber its
    // characters.
    for (int n = 0; whole.size() < 4u * 1024 * 1024; ++n)
        whole += "line " + std::to_string(n) + ": 비밀 메모 한 줄, words and numbers 0123456789\n";
    // Takes everything up to and including the first newline at or after byte 4096: one found at
    // 4120 gives 4121 bytes. Ending on a newline never cuts a multi-byte character in two. The
    // piece must stay longer than the frame can show, or the two pictures would differ.
    const std::string start = whole.substr(0, whole.find('\n', 4096) + 1);
    ThemeEnvironment env;
    env.isSnapshot = true;
    env.surfaceMode = SurfaceMode::snapshot;
    // The content is made before the timer starts, so the first measure covers building the view
    // and drawing it.
    const RevealSheet sheet = reveal(head(ItemKind::file, "notes.txt"), whole, 10);
    QElapsedTimer timer;
    timer.start();
    SheetScene long_(env, [&](Language l) { return makeRevealView(sheet, l); });
    const QImage drawn = Snapshot::render(long_);
    const auto ms = timer.elapsed();
    // Drawn whole, it took 20 s; what is left is counting its characters
    // and drawing what a short text draws. Measured here, on this machine
    // as busy as it is now.
    timer.restart();
    // Kind, title and seconds are the same as in the long sheet, so the text is the one thing that
    // could make the pictures differ.
    SheetScene short_(env, [&](Language l) {
        return makeRevealView(reveal(head(ItemKind::file, "notes.txt"), start, 10), l);
    });
    const QImage drawnShort = Snapshot::render(short_);
    // Counts the whole text, not the short one, to put one pass over 4 MiB into the yardstick.
    const auto counted = reveal(head(ItemKind::file, "notes.txt"), whole, 10).content->characterCount();
    // The limit grows with the machine's pace but has a floor: 400 ms here would give 3200, so
    // 5000 holds, while 1000 ms gives 8000.
    const auto expectedMs = timer.elapsed();
    std::printf("a 4 MiB file drawn in %lld ms; a short one and a count in %lld ms\n", static_cast<long long>(ms),
                static_cast<long long>(expectedMs));
    // (Passing over 4 MiB a few times costs a few times the count; laying
    // it all out cost tens of times as much.)
    EXPECT_LT(ms, std::max<qint64>(5000, 8 * expectedMs)) << "a 4 MiB file took " << ms << " ms to draw, a short one and a count "
                                         << expectedMs << " ms";
    EXPECT_GT(counted, 0u);
    // Every pixel must agree, so a long text may not change the size, the scale or the lines in
    // view.
    EXPECT_EQ(drawn, drawnShort);
    auto* box = long_.sheet->findChild<QWidget*>(QStringLiteral("secretBox"));
    ASSERT_NE(box, nullptr);
    ScreenReader::setOverride(false);
    // The expected label is built from the full count, which catches a box that counts just the
    // part it draws.
    const auto characters = static_cast<std::int64_t>(sheet.content->characterCount());
    EXPECT_EQ(secretBoxSpokenLabel(box).toStdString(), "Shown on screen, " + Words(Language::en).characters(characters));
    ScreenReader::setOverride(std::nullopt);
}

// The login-password prompt in each of its states: asking, checking, after
// a wrong password, after the system refused it and said why, and with the
// account locked; an error line, and what the system said, take room of
// their own, and the view follows its model.
struct PresenceState {
    // Failures are played back in order as answers to earlier attempts, and checking adds one more
    // attempt that is still open.
    const char* name;
    std::string reason;
    std::string koreanReason;
    std::vector<PasswordCheck> failures;
    bool checking = false;
};

// "wrong" and "refused" share the same verdict and differ in the system's own lines, which is what
// the height test compares. "locked" first goes through a wrong password, so that its message has
// an earlier one to replace. The names serve as file names and as keys of the height map.
const PresenceState kPresenceStates[] = {
    {"asking", "open your pouch and copy Staging OpenAI key", "파우치를 열고 Staging OpenAI key 항목 복사", {}, false},
    {"checking", "open your pouch and copy Staging OpenAI key", "파우치를 열고 Staging OpenAI key 항목 복사", {}, true},
    {"wrong", "copy the account of GitHub", "GitHub 항목의 계정 복사", {{PasswordCheck::Verdict::wrong, {}}}, false},
    {"refused", "add a pouch password", "파우치 암호 추가",
     {{PasswordCheck::Verdict::wrong, {"The account is locked due to 3 failed logins.", "(9 minutes left to unlock)"}}},
     false},
    {"locked", "copy Deploy token as an .env line", "Deploy token 항목을 .env 줄로 복사",
     {{PasswordCheck::Verdict::wrong, {}},
      {PasswordCheck::Verdict::locked, {"Your account has expired; please contact your system administrator."}}},
     false},
};

// Reaches the state by the same calls a real attempt makes, instead of setting it directly, so
// each prompt has a history that can occur.
std::shared_ptr<PresencePrompt> presenceIn(const PresenceState& state, Language language) {
    auto prompt =
        std::make_shared<PresencePrompt>(language == Language::ko ? state.koreanReason : state.reason, "owner");
    for (const auto& failure : state.failures) {
        // Each answer needs an attempt before it, hence submit() and checked() in pairs.
        prompt->submit(false);
        prompt->checked(failure);
    }
    // With no checked() to follow, the prompt stays waiting for its answer.
    if (state.checking) prompt->submit(false);
    return prompt;
}

TEST(SheetPictureTest, PresencePromptInEveryState) {
    std::map<std::string, int> heights;
    for (const PresenceState& state : kPresenceStates) {
        picture(std::string("presence-") + state.name, [&state](Language l) {
            return makePresencePromptView(PresencePromptSheet{presenceIn(state, l), nullptr, 0, {}, {}}, l);
        });
        // A second scene, in the default language and scheme, is made just to measure: the heights
        // compared below must come from the same look.
        ThemeEnvironment env;
        env.isSnapshot = true;
        SheetScene scene(env, [&state](Language l) {
            return makePresencePromptView(PresencePromptSheet{presenceIn(state, l), nullptr, 0, {}, {}}, l);
        });
        heights[state.name] = scene.sheet->height();
    }
    // Each added line must take room of its own instead of covering something else, and checking
    // must keep the height of asking so that the prompt doesn't jump when a password is sent.
    EXPECT_GT(heights["wrong"], heights["asking"]);
    EXPECT_GT(heights["refused"], heights["wrong"]);
    EXPECT_EQ(heights["checking"], heights["asking"]);
}

TEST(SheetPictureTest, PresencePromptFollowsItsModel) {
    ThemeEnvironment env;
    env.isSnapshot = true;
    // Kept outside the sheet so that the test can drive the prompt while the view shares it.
    auto prompt = std::make_shared<PresencePrompt>("open your pouch", "owner");
    SheetScene scene(env, [&](Language l) { return makePresencePromptView(PresencePromptSheet{prompt, nullptr, 0, {}, {}}, l); });
    // Stored as a number before the first answer, since the view's size changes along with the
    // model.
    const int asking = sheetViewSize(scene.sheet).height();
    // Looks for the exact text as an accessible name on a widget that would show; a hidden line
    // that still holds the text doesn't count.
    auto showing = [&](const std::string& text) {
        for (QWidget* w : scene.sheet->findChildren<QWidget*>())
            if (w->accessibleName() == QString::fromStdString(text) && w->isVisibleTo(scene.sheet)) return true;
        return false;
    };
    const std::string wrong = "That isn't your login password. Try again.";
    EXPECT_FALSE(showing(wrong));
    prompt->submit(false);
    prompt->checked(PasswordCheck{PasswordCheck::Verdict::wrong, {}});
    EXPECT_TRUE(showing(wrong));
    EXPECT_GT(sheetViewSize(scene.sheet).height(), asking);
    prompt->submit(false);
    prompt->checked(PasswordCheck{PasswordCheck::Verdict::locked, {"Account locked by the administrator."}});
    // The lock message takes the place of the earlier error instead of joining it, while the
    // system's own words stand in a line beside it.
    EXPECT_FALSE(showing(wrong));
    EXPECT_TRUE(showing("Your account is locked, so the password can't be checked now."));
    EXPECT_TRUE(showing("Account locked by the administrator."));
}

}  // namespace
}  // namespace morvane
