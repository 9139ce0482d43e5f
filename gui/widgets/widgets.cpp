/*
 * Builds the small pieces that windows share: named frames and labels, scrolling bodies, table
 * settings and an image label. Pages and dialog bodies scroll through one helper, which hands back
 * an empty layout for the caller to fill; they differ in sideways scrolling and background. The
 * image label keeps its source at full size and derives the shown picture from it whenever its own
 * size changes.
 */
#include "gui/widgets/widgets.h"

#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

namespace orvane {

QFrame* make_card(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("card"));
    return card;
}

QLabel* named_label(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

namespace {

QVBoxLayout* add_scroll(QBoxLayout* outer, Qt::ScrollBarPolicy sideways, bool page) {
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Makes the content follow the viewport's width; otherwise it would stay at the size of its
    // own hint.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(sideways);
    auto* content = new QWidget(scroll);
    // The window's or the dialog's background, not the scroll area's grey.
    if (page) {
        content->setObjectName(QStringLiteral("root"));
    } else {
        scroll->setObjectName(QStringLiteral("dialogBody"));
        scroll->setStyleSheet(QStringLiteral(
            "QScrollArea#dialogBody, QScrollArea#dialogBody > QWidget > QWidget { background: transparent; }"));
    }
    scroll->setWidget(content);
    // The stretch gives the body the spare height, so widgets added to `outer` later keep their
    // own height below it.
    outer->addWidget(scroll, 1);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

}  // namespace

QVBoxLayout* scrolling_page(QWidget* page) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    return add_scroll(outer, Qt::ScrollBarAlwaysOff, true);
}

QVBoxLayout* add_scrolling_body(QBoxLayout* layout) { return add_scroll(layout, Qt::ScrollBarAsNeeded, false); }

QTableWidgetItem* read_only_cell(const QString& text, const QString& tooltip) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    if (!tooltip.isEmpty()) item->setToolTip(tooltip);
    return item;
}

void LeftElideDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideLeft;
}

void place_toolbar_right(QGridLayout* toolbar, QWidget* right, bool one_row) {
    // The present arrangement is read from the grid, with no flag to keep in step. The grid must
    // already hold `right`: a first call asking for two rows returns without adding it.
    const bool is_one_row = toolbar->itemAtPosition(0, 1) != nullptr;
    if (one_row == is_one_row) return;
    toolbar->removeWidget(right);
    if (one_row) {
        toolbar->addWidget(right, 0, 1, Qt::AlignRight);
    } else {
        toolbar->addWidget(right, 1, 0, Qt::AlignRight);
    }
}

QTableWidget* readable_table(QTableWidget* table) {
    table->verticalHeader()->setDefaultSectionSize(60);
    table->verticalHeader()->setMinimumSectionSize(60);
    table->horizontalHeader()->setMinimumHeight(54);
    table->setWordWrap(false);
    return table;
}

BrandImageLabel::BrandImageLabel(const QString& image_path, const QString& name, QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    // A file that cannot be loaded leaves source_ null, which has_image() reports and rescale()
    // tests, so the word mark stays on later resizes.
    if (!source_.load(image_path) || source_.isNull()) {
        source_ = QPixmap();
        setText(name);
        setWordWrap(true);
        setStyleSheet(QStringLiteral(
            "color: #ff5954; background: white; border-radius: 8px; padding: 6px; font-size: 19px;"
            " font-weight: 800;"));
    } else {
        rescale();
    }
}

void BrandImageLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    rescale();
}

void BrandImageLabel::rescale() {
    if (source_.isNull() || width() <= 0 || height() <= 0) return;
    // Scaling starts from source_, not from the shown pixmap, so shrinking and growing again loses
    // no sharpness. A 400x100 source in a 200x200 label is drawn at 200x50.
    setPixmap(source_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace orvane
