#pragma once
// The content of the four sheets, each on a floating surface: the reveal
// card (title, draining countdown, the value grouped in fours, as numbered
// codes or as text), the password sheet in its six flows with the
// suggested passphrase, fields, strength meter and error line, the edit
// sheet and the recovery key. Texts that come from a secret are painted
// from SecretBytes on every paint and never kept in a QString; the boxes
// that show them tell assistive technology the value only while a screen
// reader runs, and otherwise "Shown on screen, {chars}".
//
// The views hold no state of their own: the password and reveal views
// follow their models; the snapshot pictures build them without live
// fields (the fields then draw as bullets).

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Core/Sheets/PresencePrompt.h"
#include "PouchUI/Core/Sheets/SheetWindow.h"

namespace morvane {

// The corner radius of a sheet's glass.
inline constexpr double kSheetRadius = 14;

// The value font: the monospaced face (its zero is slashed) at a size and weight.
QFont valueFont(double size, FontWeight weight);

// A text link: 12.5 medium in ink2, underlined in line2.
class LinkButton : public QWidget {
public:
    LinkButton(QString title, std::function<void()> action, QWidget* parent = nullptr);
    void setTitle(QString title);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString title_;
    std::function<void()> action_;
};

// The four-segment meter with its verdict.
class StrengthMeterView : public QWidget {
public:
    explicit StrengthMeterView(std::optional<PasswordStrength> strength, QWidget* parent = nullptr);
    void setStrength(std::optional<PasswordStrength> strength);
    PasswordStrength::Level level() const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<PasswordStrength> strength_;
};

// What the snapshot pictures pass instead of live fields.
struct SheetPlaceholders {
    std::vector<std::int64_t> typed;  // bullets per field
    std::optional<SecretBytes> noteText;
};

QWidget* makeRevealView(const RevealSheet& sheet, Language language);
QWidget* makePasswordView(const PasswordSheet& sheet, Language language, const SheetPlaceholders& placeholders = {});
QWidget* makeEditView(const EditSheet& sheet, Language language, const SheetPlaceholders& placeholders = {});
QWidget* makeRecoveryKeyView(const RecoveryKeySheet& sheet, Language language);
// The view for any sheet content.
QWidget* makeSheetView(const SheetContent& content, Language language, const SheetPlaceholders& placeholders = {});

// The login-password prompt: title, the reason, the line naming whose
// password is asked over the field, the error line with what the checking
// system said, Cancel and Confirm (busy while a check runs). It follows
// its model; the live field is placed in it (pictures pass none and get
// `typed` bullets).
struct PresencePromptSheet {
    std::shared_ptr<PresencePrompt> model;
    QWidget* field = nullptr;
    std::int64_t typed = 0;
    std::function<void()> onCancel, onConfirm;
};
QWidget* makePresencePromptView(const PresencePromptSheet& sheet, Language language);

// The size a sheet view takes: its width, and the height its text needs
// at that width.
QSize sheetViewSize(QWidget* view);

// For tests: the label a secret box gives assistive technology now.
QString secretBoxSpokenLabel(const QWidget* box);

}  // namespace morvane
