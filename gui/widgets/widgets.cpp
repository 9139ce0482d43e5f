#include "gui/widgets/widgets.h"

#include <QDir>
#include <QHeaderView>
#include <QResizeEvent>
#include <QTableWidget>

namespace orvane {

QTableWidget* readable_table(QTableWidget* table) {
    table->verticalHeader()->setDefaultSectionSize(60);
    table->verticalHeader()->setMinimumSectionSize(60);
    table->horizontalHeader()->setMinimumHeight(54);
    table->setWordWrap(false);
    return table;
}

QString brand_placeholder_text() {
    return QStringLiteral("请放置品牌图：") + QDir::toNativeSeparators(QStringLiteral("assets/brand.png"));
}

BrandImageLabel::BrandImageLabel(const QString& image_path, QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    if (!source_.load(image_path) || source_.isNull()) {
        source_ = QPixmap();
        setText(brand_placeholder_text());
        // One line in the 260-pixel label: the path does not break at its
        // separator.
        setStyleSheet(QStringLiteral(
            "color: #8791a5; background: white; border-radius: 8px; padding: 6px; font-size: 15px;"));
        setWordWrap(true);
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
    setPixmap(source_.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace orvane
