#include "PouchUI/Qt/Design/SecretFieldGuard.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>

#include <algorithm>
#include <vector>

namespace morvane {
namespace {

bool hasSelection(const QWidget* field) {
    if (const auto* line = qobject_cast<const QLineEdit*>(field)) return line->hasSelectedText();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(field)) return plain->textCursor().hasSelection();
    if (const auto* rich = qobject_cast<const QTextEdit*>(field)) return rich->textCursor().hasSelection();
    return false;
}

// One for the application: the clipboard tells of every change of the
// primary selection, after this process took it, so letting go then leaves
// another program asking for it with nothing.
class PrimarySelectionWatch final : public QObject {
public:
    static PrimarySelectionWatch& shared() {
        static auto* watch = new PrimarySelectionWatch;  // lives as long as the application's clipboard
        return *watch;
    }

    void add(QWidget* field) {
        fields_.erase(std::remove(fields_.begin(), fields_.end(), nullptr), fields_.end());
        fields_.emplace_back(field);
    }

private:
    PrimarySelectionWatch() {
        if (QClipboard* clip = QGuiApplication::clipboard(); clip && clip->supportsSelection())
            connect(clip, &QClipboard::selectionChanged, this, &PrimarySelectionWatch::changed);
    }

    // The selection came from the field with the keyboard focus when that
    // field has text selected; a field selected with the mouse may have
    // none, and then any guarded field with a selection counts as its source.
    void changed() {
        QClipboard* clip = QGuiApplication::clipboard();
        if (!clip->ownsSelection()) return;
        const QWidget* focus = QApplication::focusWidget();
        const auto guarded = [this](const QWidget* w) {
            return std::find(fields_.begin(), fields_.end(), w) != fields_.end();
        };
        bool fromGuarded = false;
        if (focus && hasSelection(focus))
            fromGuarded = guarded(focus);
        else
            fromGuarded = std::any_of(fields_.begin(), fields_.end(),
                                      [](const QPointer<QWidget>& f) { return f && hasSelection(f); });
        if (fromGuarded) clip->clear(QClipboard::Selection);
    }

    std::vector<QPointer<QWidget>> fields_;
};

// Swallows the middle button, which pastes the primary selection.
class MiddleClickGuard final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
            type == QEvent::MouseButtonDblClick)
            return static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton;
        return false;
    }
};

}  // namespace

void keepOutOfPrimarySelection(QWidget* field) { PrimarySelectionWatch::shared().add(field); }

void guardSecretField(QWidget* field) {
    keepOutOfPrimarySelection(field);
    auto* guard = new MiddleClickGuard(field);
    field->installEventFilter(guard);
    if (auto* area = qobject_cast<QAbstractScrollArea*>(field)) area->viewport()->installEventFilter(guard);
}

}  // namespace morvane
