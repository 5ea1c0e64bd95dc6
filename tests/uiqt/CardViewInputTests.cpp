// The card view's clicks and what it tells assistive technology: each
// control fires its own hook with the right argument and nothing else, the
// view never changes the model, hosted fields replace their fallbacks and
// make a long table scroll, and painted parts carry their spoken labels
// (the peek's value only while a screen reader runs).

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QTest>

#include <string>
#include <vector>

#include "PouchUI/Core/Design/ScreenReader.h"
#include "PouchUI/Qt/Card/CardFields.h"
#include "PouchUI/Qt/Card/CardView.h"
#include "PouchUI/Qt/Design/Buttons.h"
#include "PouchUI/Qt/Design/Segmented.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "tests/ui/CardFixtures.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using namespace cardtest;

// Every hook records what fired it.
struct Recorder {
    std::vector<std::string> fired;
    CardHooks hooks() {
        CardHooks h;
        h.primary = [this] { fired.push_back("primary"); };
        h.secondary = [this] { fired.push_back("secondary"); };
        h.category = [this](Category c) { fired.push_back("category " + std::to_string(static_cast<int>(c))); };
        h.choice = [this](int i) { fired.push_back("choice " + std::to_string(i)); };
        h.kind = [this](ItemKind k) { fired.push_back("kind " + std::to_string(static_cast<int>(k))); };
        h.envMode = [this](EnvMode m) { fired.push_back(m == EnvMode::note ? "envMode note" : "envMode things"); };
        h.tickRow = [this](int i) { fired.push_back("tickRow " + std::to_string(i)); };
        h.toggleTyping = [this] { fired.push_back("toggleTyping"); };
        return h;
    }
};

// Clicks whatever child of the view lies at the point (in view points).
void clickAt(CardView& view, QPointF at) {
    QWidget* target = view.childAt(at.toPoint());
    ASSERT_NE(target, nullptr) << at.x() << "," << at.y();
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&view, at.toPoint()));
}

// The first child of that class (the blocks have no meta-object of their
// own, so the toolkit's cast cannot tell them apart).
template <class T>
T* childOf(const QWidget& view) {
    for (QWidget* w : view.findChildren<QWidget*>())
        if (auto* t = dynamic_cast<T*>(w)) return t;
    return nullptr;
}

std::vector<QString> spoken(const CardView& view) {
    std::vector<QString> names;
    for (const QWidget* w : view.findChildren<QWidget*>())
        if (!w->accessibleName().isEmpty()) names.push_back(w->accessibleName());
    return names;
}

bool speaks(const CardView& view, const QString& name) {
    const auto names = spoken(view);
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(CardViewInputTest, ATickFiresItsRowAndLeavesTheModelAlone) {
    CardModel model(readyPouch(), Language::en);
    model.load(envWithValues(envProposal({true, true, false, true, true})), pasted(), std::nullopt, 1);
    Recorder r;
    CardView view(model, r.hooks());
    const std::vector<bool> before = model.ticked();
    const double row4 = 56 + 8 + 24 + 4 * 28 + 14;
    clickAt(view, QPointF(28, row4));
    EXPECT_EQ(r.fired, (std::vector<std::string>{"tickRow 4"}));
    EXPECT_EQ(model.ticked(), before);
    EXPECT_TRUE(view.findChildren<QScrollArea*>().empty());
}

TEST(CardViewInputTest, TheKindChipStepsToTheNextKind) {
    const std::pair<ItemKind, std::string> cases[] = {
        {ItemKind::key, "kind 1"}, {ItemKind::password, "kind 3"}, {ItemKind::note, "kind 0"}};
    for (const auto& [kind, want] : cases) {
        CardModel model(readyPouch(), Language::en);
        model.load(withValue(unknownProposal(kind)), pasted(), std::nullopt, 1);
        Recorder r;
        CardView view(model, r.hooks());
        clickAt(view, QPointF(CardLayout::spine + 6, 56 + 8 + 16));
        EXPECT_EQ(r.fired, (std::vector<std::string>{want}));
        EXPECT_EQ(model.kind(), kind);
    }
}

TEST(CardViewInputTest, HeaderControlsFireTheirHooks) {
    // The eye while typing.
    {
        CardModel model(readyPouch(), Language::en);
        model.phase.set(CardModel::Phase::typing);
        Recorder r;
        CardView view(model, r.hooks());
        clickAt(view, QPointF(544 - 8, 28));
        EXPECT_EQ(r.fired, (std::vector<std::string>{"toggleTyping"}));
    }
    // The two options of a .env block kept as separate things.
    {
        CardModel model(readyPouch(), Language::en);
        model.load(envWithValues(envProposal({true, true})), pasted(), std::nullopt, 1);
        Recorder r;
        CardView view(model, r.hooks());
        auto* control = childOf<Segmented>(view);
        ASSERT_NE(control, nullptr);
        const auto rects = control->segmentRects();
        ASSERT_EQ(rects.size(), 2u);
        QTest::mouseClick(control, Qt::LeftButton, {}, rects[1].center().toPoint());
        QTest::mouseClick(control, Qt::LeftButton, {}, rects[0].center().toPoint());
        EXPECT_EQ(r.fired, (std::vector<std::string>{"envMode note", "envMode things"}));
    }
}

TEST(CardViewInputTest, StripAndButtonsFireTheirHooks) {
    CardModel model(readyPouch(), Language::en);
    model.load(withValue(keyProposal()), pasted(), std::nullopt, 1);
    model.band.set(Band::duplicate("Stripe live secret", Date{}, "id-1"));
    Recorder r;
    CardView view(model, r.hooks());
    auto* strip = childOf<CategoryStrip>(view);
    ASSERT_NE(strip, nullptr);
    const auto pills = strip->pillRects();
    ASSERT_EQ(pills.size(), 8u);
    QTest::mouseClick(strip, Qt::LeftButton, {}, pills[5].center().toPoint());  // home
    auto* primary = childOf<PrimaryButton>(view);
    auto* secondary = childOf<SecondaryButton>(view);
    ASSERT_NE(primary, nullptr);
    ASSERT_NE(secondary, nullptr);
    EXPECT_FALSE(primary->dim());
    QTest::mouseClick(primary, Qt::LeftButton, {}, primary->capsuleRect().center().toPoint());
    QTest::mouseClick(secondary, Qt::LeftButton, {}, secondary->rect().center());
    EXPECT_EQ(r.fired, (std::vector<std::string>{"category 5", "primary", "secondary"}));
    EXPECT_EQ(model.category(), Category::payments);
}

TEST(CardViewInputTest, HostedFieldsReplaceTheirFallbacksAndALiveTableScrolls) {
    CardModel model(readyPouch(), Language::en);
    ValueField value;
    NameField name;
    CardHooks hooks;
    hooks.valueField = &value;
    hooks.nameField = &name;
    CardView view(model, hooks);
    EXPECT_EQ(value.parentWidget(), &view);
    EXPECT_FALSE(value.isHidden());
    EXPECT_EQ(value.geometry().left(), static_cast<int>(CardLayout::spine));
    EXPECT_EQ(view.height(), 56);

    model.load(envWithValues(envProposal(std::vector<bool>(10, true))), pasted(), std::nullopt, 1);
    view.rebuild();
    EXPECT_TRUE(value.isHidden());
    const auto scrolls = view.findChildren<QScrollArea*>();
    ASSERT_EQ(scrolls.size(), 1u);
    EXPECT_EQ(scrolls[0]->height(), 196);
    EXPECT_EQ(scrolls[0]->widget()->height(), 280);
    EXPECT_EQ(view.height(), static_cast<int>(model.height()));
    // The scrolled rows show the card's surface, as a shorter table's rows
    // do: taking them in, the scroll area would fill them with the window
    // colour, which a translucent card draws as black (or as the desktop
    // behind it under a compositor).
    EXPECT_FALSE(scrolls[0]->widget()->autoFillBackground());
    EXPECT_FALSE(scrolls[0]->viewport()->autoFillBackground());

    // A recognised single value: the name field takes the title.
    model.load(withValue(keyProposal()), pasted(), std::nullopt, 1);
    view.rebuild();
    EXPECT_FALSE(name.isHidden());
    EXPECT_EQ(name.geometry().top(), 0);
}

TEST(CardViewInputTest, PaintedPartsCarryTheirSpokenLabels) {
    CardModel model(readyPouch(), Language::en);
    model.load(withValue(keyProposal()), pasted(), std::nullopt, 1);
    {
        CardView view(model);
        EXPECT_EQ(view.accessibleName(), "Tuck something in");
        EXPECT_TRUE(speaks(view, "hidden, 32 characters"));
    }
    // The peek speaks its value only while a screen reader runs.
    model.peeking.set(true);
    ASSERT_TRUE(model.peekText().has_value());
    ScreenReader::setOverride(false);
    {
        CardView view(model);
        EXPECT_TRUE(speaks(view, "Shown on screen, 32 characters"));
        EXPECT_FALSE(speaks(view, "sk_live_abcdefghijklmnopqrstuvwx"));
    }
    ScreenReader::setOverride(true);
    {
        CardView view(model);
        EXPECT_TRUE(speaks(view, "sk_live_abcdefghijklmnopqrstuvwx"));
    }
    ScreenReader::setOverride(std::nullopt);
}

TEST(CardViewInputTest, AModelChangeRedrawsTheView) {
    QWidget root;  // made first, so the view leaves it before it goes
    CardModel model(readyPouch(), Language::en);
    CardView view(model);
    EXPECT_EQ(view.height(), 56);
    EXPECT_EQ(view.radius(), CardLayout::capsuleRadius);
    model.load(withValue(keyProposal()), pasted(), std::nullopt, 1);
    ASSERT_TRUE(testing::spinUntil([&] { return view.height() == static_cast<int>(model.height()); }));
    EXPECT_EQ(view.radius(), CardLayout::openRadius);

    // A new language set above the view redraws it in that language.
    view.setParent(&root);
    view.show();
    EXPECT_TRUE(speaks(view, "hidden, 32 characters"));
    ThemeEnvironment korean;
    korean.language = Language::ko;
    ThemeScope::set(&root, korean);
    root.show();
    ASSERT_TRUE(testing::spinUntil([&] { return speaks(view, QString::fromUtf8("\xEC\x88\xA8\xEA\xB2\xA8\xEC\xA7\x90, 32\xEC\x9E\x90"));
    }));
}

}  // namespace
}  // namespace morvane
