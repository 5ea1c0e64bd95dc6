#pragma once
// The two capsule buttons. `PrimaryButton` is the filled accent capsule of
// a surface's main action, with an optional key cap and a busy spinner;
// while dim (faded, no shadow) or busy it ignores clicks. `SecondaryButton`
// is the quiet capsule of every other action and always acts. Neither has
// a hover or pressed look; only the spinner moves.

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QMargins>
#include <QString>

#include <functional>
#include <optional>

#include "PouchUI/Core/Design/Theme.h"

class QPainter;
class QTimer;

namespace morvane {

class PrimaryButton : public QAbstractButton {
public:
    PrimaryButton(QString title, std::optional<QString> keycap = std::nullopt, bool dim = false, bool busy = false,
                  std::function<void()> action = {}, QWidget* parent = nullptr);

    void setDim(bool dim);
    void setBusy(bool busy);
    void setAction(std::function<void()> action);
    bool dim() const { return dim_; }
    bool busy() const { return busy_; }

    QSize sizeHint() const override;
    // The room kept around the capsule for its shadow.
    static QMargins shadowRoom();
    QRectF capsuleRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void runIfAllowed();
    void syncSpinner();
    void paintButton(QPainter& painter);
    double contentWidth() const;

    QString title_;
    std::optional<QString> keycap_;
    bool dim_;
    bool busy_;
    std::function<void()> action_;
    QTimer* tick_;
    QElapsedTimer spinning_;
};

class SecondaryButton : public QAbstractButton {
public:
    SecondaryButton(QString title, std::optional<QString> keycap = std::nullopt,
                    std::optional<ThemeColor> tone = std::nullopt, std::function<void()> action = {},
                    QWidget* parent = nullptr);

    void setAction(std::function<void()> action);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString title_;
    std::optional<QString> keycap_;
    std::optional<ThemeColor> tone_;
    std::function<void()> action_;
};

// The spinner's arc about `centre`, turned by `degrees`.
void paintSpinner(QPainter& painter, QPointF centre, double side, double degrees);

}  // namespace morvane
