#pragma once
// What the sheet controllers need of their window and its fields, so that
// the controllers stay free of any toolkit: the window shows one sheet's
// content at a time, closes (telling onClose once per close of a shown
// sheet), stays open while `held` is at least 1 or a blur flag is set, and
// makes the fields the sheets type into.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "PouchUI/Core/Sheets/PasswordModel.h"
#include "PouchUI/Core/Sheets/RevealContent.h"
#include "PouchUI/Core/Sheets/SheetObservers.h"
#include "model/ItemHead.h"
#include "model/Language.h"
#include "model/SecretBytes.h"

namespace morvane {

// A field a person types a secret into.
class SheetField {
public:
    virtual ~SheetField() = default;
    // The typed text as UTF-8; the caller wipes it.
    virtual SecretBytes text() const = 0;
    virtual bool isEmpty() const = 0;
    virtual void setText(const SecretBytes& text) = 0;
    // Empties the field and forgets its undo and redo history.
    virtual void clear() = 0;

    // Return in a one-line field.
    std::function<void()> onEnter;
    // Every change of the text.
    std::function<void()> onChanged;
};

enum class SheetFieldKind { secure, recoveryKey, note };

// The countdown the reveal sheet's view reads.
class RevealModel {
public:
    explicit RevealModel(int seconds) : seconds_(seconds) {}
    SheetObservers& observers() { return observers_; }
    int seconds() const { return seconds_; }
    void setSeconds(int v) { sheetSet(seconds_, v, observers_); }

private:
    SheetObservers observers_;
    int seconds_;
};

struct RevealSheet {
    std::string title;
    std::shared_ptr<const RevealContent> content;
    std::shared_ptr<RevealModel> model;
    int total = 10;
    std::function<void()> onHide;
};

struct PasswordSheet {
    std::shared_ptr<PasswordModel> model;
    std::vector<std::shared_ptr<SheetField>> fields;
    std::function<void()> onCancel, onSubmit, onAnother, onSwitch;
};

struct EditSheet {
    ItemHead head;
    std::shared_ptr<SheetField> editor;
    std::function<void()> onCancel, onSave;
};

struct RecoveryKeySheet {
    // The key as given (with its hyphens) and as shown (hyphens as two
    // spaces); both buffers are wiped when the sheet closes.
    SecretBytes key;
    SecretBytes shown;
    std::function<void()> onDone;
};

using SheetContent = std::variant<RevealSheet, PasswordSheet, EditSheet, RecoveryKeySheet>;

class SheetWindow {
public:
    virtual ~SheetWindow() = default;

    virtual bool visible() const = 0;
    // Shows the content (replacing any shown one) and takes the key focus.
    virtual void show(Language language, SheetContent content) = 0;
    // Closes a shown sheet, drops its content and calls onClose; nothing
    // when hidden.
    virtual void close() = 0;
    // Fits the window to its content, keeping its top edge.
    virtual void resize() = 0;
    virtual bool isKey() const = 0;
    virtual void makeKey() = 0;
    virtual void focus(SheetField& field) = 0;
    virtual std::shared_ptr<SheetField> makeField(SheetFieldKind kind, const std::string& placeholder) = 0;

    std::function<void()> onClose;
    bool holdOnBlur = false;
    bool staysOnBlur = false;
    int held = 0;

    // Lowers `held` after a wait; back at 0 on a shown sheet that lost the
    // focus to the confirmation prompt, takes the focus back.
    void release() {
        --held;
        if (held == 0 && visible() && !isKey()) makeKey();
    }
};

}  // namespace morvane
