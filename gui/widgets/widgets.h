#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>

class QTableWidget;

namespace orvane {

// Row height 60 (default and minimum), header at least 54 high, no word
// wrap. Every table of the window goes through it.
QTableWidget* readable_table(QTableWidget* table);

// "请放置品牌图：assets\brand.png", with the platform's path separator.
QString brand_placeholder_text();

// The sidebar's brand image, scaled to the label keeping its aspect ratio;
// a text placeholder when the image cannot be loaded.
class BrandImageLabel : public QLabel {
    Q_OBJECT
public:
    explicit BrandImageLabel(const QString& image_path, QWidget* parent = nullptr);

    bool has_image() const { return !source_.isNull(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rescale();

    QPixmap source_;
};

}  // namespace orvane
