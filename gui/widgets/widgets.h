#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QStyledItemDelegate>

class QBoxLayout;
class QFrame;
class QGridLayout;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;

namespace orvane {

// Row height 60 (default and minimum), header at least 54 high, no word
// wrap. Every table of the window goes through it.
QTableWidget* readable_table(QTableWidget* table);

// A frame the style sheet draws as a white card.
QFrame* make_card(QWidget* parent = nullptr);

// A label the style sheet knows by its object name ("title", "muted").
QLabel* named_label(const QString& text, const char* name, QWidget* parent = nullptr);

// Turns `page` into a page that scrolls vertically when the window is too
// short for it (never sideways) and returns the layout of its content: on a
// small screen the cards keep their height instead of being squeezed over
// each other.
QVBoxLayout* scrolling_page(QWidget* page);

// The same inside a dialog: a scrolling body added to `layout` with all the
// room, whose layout is returned; what `layout` gets after it (the buttons)
// stays in view.
QVBoxLayout* add_scrolling_body(QBoxLayout* layout);

// A cell the operator can select but not edit; the tooltip when given.
QTableWidgetItem* read_only_cell(const QString& text, const QString& tooltip = {});

// Cuts a text at its start: media paths differ in their file names.
class LeftElideDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

// A page's toolbar of two parts: `right` beside the left part on row 0 when
// `one_row`, else below it on row 1, right-aligned either way.
void place_toolbar_right(QGridLayout* toolbar, QWidget* right, bool one_row);

// The sidebar's brand image, scaled to the label keeping its aspect ratio.
// Without an image it draws `name` (the product's name) as a word mark: a
// note asking for a picture file is for whoever installs, not for operators.
class BrandImageLabel : public QLabel {
    Q_OBJECT
public:
    BrandImageLabel(const QString& image_path, const QString& name, QWidget* parent = nullptr);

    bool has_image() const { return !source_.isNull(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rescale();

    QPixmap source_;
};

}  // namespace orvane
