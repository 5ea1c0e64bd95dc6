// The preview window: image, text, or the file's facts.

#include "PouchUI/Qt/Host/QtPreviewWindow.h"

#include <QCloseEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/SecretFieldGuard.h"
#include "PouchUI/Qt/Design/SecretNoteView.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "model/SecretBytes.h"

namespace morvane {

namespace {

// Files above this are shown by their facts only.
constexpr off_t kMaxPreviewBytes = 32 * 1024 * 1024;

// The file read whole into a wiped buffer; none when it cannot be.
std::optional<SecretBytes> readPrivate(const std::filesystem::path& file) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a link, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // The checks ask the open descriptor, not the path, so they describe the very file that is
    // read. A file of exactly 33554432 bytes still passes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPreviewBytes) {
        ::close(fd);
        return std::nullopt;
    }
    // Sized once from fstat: what is appended to the file after that is not read.
    SecretBytes bytes = SecretBytes::zeros(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    const bool ok = bytes.withMutableBytes([&](std::span<std::uint8_t> out) {
        // read may give fewer bytes than asked for: with 10 wanted and 4 read, the next call asks
        // for 6 at offset 4. An interrupted call is repeated, while an end of file before the
        // buffer is full (the file shrank) counts as a failure. An empty file skips the loop and
        // succeeds.
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    });
    ::close(fd);
    if (!ok) return std::nullopt;
    return bytes;
}

// The top-level window, which turns its closing into a callback. The owner's close() and
// destructor clear `onClosed` first, so their own closing goes unreported.
class PreviewFrame final : public QWidget {
public:
    std::function<void()> onClosed;

protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (onClosed) onClosed();
    }
    // Escape closes the preview, as it closes a sheet.
    void keyPressEvent(QKeyEvent* event) override {
        // The bare key alone counts; Shift+Escape, for one, goes on to QWidget.
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            close();
            return;
        }
        QWidget::keyPressEvent(event);
    }
};

// The sheet's header: the file's symbol and its title in the sheet's title
// font, cut with "…" when longer than the window is wide, over a hairline.
class PreviewHeader final : public QWidget {
public:
    PreviewHeader(QString title, const Palette& palette) : title_(std::move(title)), palette_(palette) {
        setFont(themeFont(FontSpec{13, FontWeight::semibold}));
        // `title` was moved from above, so the member is read here.
        setAccessibleName(title_);
        setObjectName(QStringLiteral("previewHeader"));
    }
    QSize sizeHint() const override {
        // A title 200 pixels wide asks for 36 + 200 + 16 = 252; one of 600 would ask for 652 and
        // is held at 560, so a long name does not widen the window. paintEvent then cuts the text
        // to the real width.
        return QSize(std::min(kSide + QFontMetrics(font()).horizontalAdvance(title_) + kInset, 560), kHeight);
    }
    QSize minimumSizeHint() const override { return QSize(kSide + 40, kHeight); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        paintSymbol(painter, "doc", QPointF(kInset + 6, height() / 2.0), 12, toQColor(palette_.ink2));
        painter.setFont(font());
        painter.setPen(toQColor(palette_.ink));
        // Below a width of 52 the two margins leave no room, and the box stays at 0 instead of
        // turning negative.
        const QRectF box(kSide, 0, std::max(0, width() - kSide - kInset), height());
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font()).elidedText(title_, Qt::ElideRight, box.width()));
        painter.fillRect(QRectF(0, height() - 1, width(), 1), toQColor(palette_.line));
    }

private:
    static constexpr int kInset = 16;
    static constexpr int kSide = kInset + 12 + 8;  // the symbol and the space after it
    static constexpr int kHeight = 40;
    QString title_;
    Palette palette_;
};

// The fallback for a file that reads as neither image nor text. A head without file facts gives
// its title, its kind and a size of 0; a file with an empty type takes the word for its kind.
QWidget* factsView(const ItemHead& head, Language language) {
    const Words words(language);
    const std::string name = head.file ? head.file->name : head.title;
    const std::string type = head.file && !head.file->type.empty() ? head.file->type : words.kind(head.kind);
    const std::string size = words.size(head.file ? static_cast<std::int64_t>(head.file->size) : 0);
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(QString::fromStdString(name));
    title->setFont(themeFont(FontSpec{15, FontWeight::semibold}));
    // Left to itself, QLabel guesses the format and would render a name that looks like rich text
    // instead of showing it as written.
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    auto* facts = new QLabel(QString::fromStdString(words.t(WordKey::previewNoPreview, {{"type", type}, {"size", size}})));
    facts->setTextFormat(Qt::PlainText);
    facts->setObjectName(QStringLiteral("previewFacts"));
    layout->addStretch(1);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(facts, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return box;
}

}  // namespace

QtPreviewWindow::QtPreviewWindow(std::function<DisplayEnvironment()> display) : display_(std::move(display)) {}

// Children inherit the palette set here. Call it once the content is in the window, as the search
// for the facts label finds only children already there.
void QtPreviewWindow::applySheetLook(QWidget* window, const Palette& p) {
    QPalette look = window->palette();
    // The same colours in all three groups, so the window keeps its look when it loses the focus.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        look.setColor(group, QPalette::Window, toQColor(p.solid));
        look.setColor(group, QPalette::WindowText, toQColor(p.ink));
        look.setColor(group, QPalette::Base, toQColor(p.field));
        look.setColor(group, QPalette::Text, toQColor(p.ink));
        look.setColor(group, QPalette::Highlight, toQColor(p.accent));
        look.setColor(group, QPalette::HighlightedText, toQColor(p.solid));
        look.setColor(group, QPalette::PlaceholderText, toQColor(p.muted));
    }
    window->setPalette(look);
    window->setAutoFillBackground(true);
    window->setFont(themeFont(FontSpec{13}));
    // The facts' second line reads in the secondary ink, as on the sheets.
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->objectName() == QStringLiteral("previewFacts")) {
            QPalette second = label->palette();
            second.setColor(QPalette::WindowText, toQColor(p.ink2));
            label->setPalette(second);
        }
    }
}

// Deletes the frame at once, since a close would leave that to the event loop. The callback goes
// first because it holds `this`.
QtPreviewWindow::~QtPreviewWindow() {
    if (window_) {
        static_cast<PreviewFrame*>(window_.data())->onClosed = nullptr;
        delete window_.data();
    }
}

// Tries image, then text, then facts; null means the file could not be read. The widget has no
// parent yet, so it belongs to the caller until a layout takes it.
QWidget* QtPreviewWindow::makeContent(const std::filesystem::path& file, const ItemHead& head, Language language) {
    auto bytes = readPrivate(file);
    if (!bytes) return nullptr;
    QWidget* content = bytes->withBytes([&](std::span<const std::uint8_t> b) -> QWidget* {
        const auto* data = reinterpret_cast<const uchar*>(b.data());
        QImage image;
        // Qt tells the format from the bytes, not from the file's name. The size limit in
        // readPrivate keeps the cast to int in range. An empty file is passed over here and ends
        // as an empty text view.
        if (!b.empty() && image.loadFromData(data, static_cast<int>(b.size()))) {
            auto* label = new QLabel;
            label->setAlignment(Qt::AlignCenter);
            QPixmap pixmap = QPixmap::fromImage(image);
            // Only shrinks, never enlarges: 4000 x 3000 would be 1000 x 750 by width, still too
            // high, so it becomes 933 x 700.
            if (pixmap.width() > 1000 || pixmap.height() > 700)
                pixmap = pixmap.scaled(1000, 700, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            label->setPixmap(pixmap);
            return label;
        }
        // A zero byte is valid UTF-8 and would decode without an error, so it is looked for
        // separately: "A" in UTF-16 (41 00) goes to the facts.
        const bool hasNul = std::find(b.begin(), b.end(), std::uint8_t{0}) != b.end();
        if (!hasNul) {
            QStringDecoder decoder(QStringDecoder::Utf8);
            QString text = decoder.decode(QByteArrayView(reinterpret_cast<const char*>(b.data()),
                                                          static_cast<qsizetype>(b.size())));
            if (!decoder.hasError()) {
                // Copied text goes out marked as a secret, as from the note
                // editor, and a selection never reaches the primary selection.
                auto* view = new SecretNoteView;
                view->setReadOnly(true);
                // The guard goes on while the view is still empty, before there is text to keep.
                guardSecretField(view);
                view->setPlainText(text);
                // Overwrites this function's copy; the view keeps its own for as long as it shows.
                text.fill(QChar(0));
                view->setMinimumSize(560, 420);
                return view;
            }
        }
        return nullptr;
    });
    // The widgets hold decoded copies by now and nothing points into the buffer.
    bytes->wipe();
    return content ? content : factsView(head, language);
}

// The earlier preview closes before the new file is read, so a false return leaves no window open.
bool QtPreviewWindow::present(const std::filesystem::path& file, const ItemHead& head, Language language) {
    close();
    QWidget* content = makeContent(file, head, language);
    if (!content) return false;
    const DisplayEnvironment display = display_ ? display_() : DisplayEnvironment{};
    ThemeEnvironment env = ThemeEnvironment{}.withScheme(display.appearance);
    env.language = language;
    env.surfaceMode = SurfaceMode::solid;
    auto* frame = new PreviewFrame;
    // Qt deletes the frame after it closes, and `window_`, a QPointer, then becomes null by
    // itself.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    const QString title = QString::fromStdString(Words(language).t(WordKey::previewTitle, {{"name", head.title}}));
    frame->setWindowTitle(title);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new PreviewHeader(title, env.palette));
    layout->addWidget(content, 1);
    // Reads the owner's callback when the frame closes, so it may be set or replaced while the
    // window shows.
    frame->onClosed = [this] {
        if (onClosed) onClosed();
    };
    window_ = frame;
    ThemeScope::set(frame, env);
    applySheetLook(frame, env.palette);
    frame->adjustSize();
    frame->show();
    frame->raise();
    frame->activateWindow();
    return true;
}

bool QtPreviewWindow::visible() const { return window_ && window_->isVisible(); }

void QtPreviewWindow::close() {
    if (!window_) return;
    auto* frame = static_cast<PreviewFrame*>(window_.data());
    frame->onClosed = nullptr;  // our own close is no close by the person
    frame->close();
    // The frame's deletion comes later, so the pointer is cleared now: the window counts as gone
    // at once and present() can store the next one.
    window_ = nullptr;
}

}  // namespace morvane
