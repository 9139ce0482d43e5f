#include "app/style.h"

#include "common/text.h"

namespace orvane {

std::string STYLE;

std::string make_style(const std::string& arrow_image_path) {
    std::string arrow = replace_all(arrow_image_path, "\\", "/");
    std::string sheet = R"QSS(
* {
    font-family: "Microsoft YaHei UI";
    font-size: 18px;
    color: #273043;
}
QMainWindow, QWidget#root {
    background: #f4f6fa;
}
QFrame#sidebar {
    background: #171b27;
    border: none;
}
QPushButton#nav {
    color: #aeb7c9;
    font-size: 18px;
    border: none;
    background: transparent;
    text-align: left;
    padding: 13px 16px;
    border-radius: 8px;
}
QPushButton#nav:hover {
    background: #222838;
    color: white;
}
QPushButton#nav:checked {
    background: #ff5954;
    color: white;
    font-weight: 600;
}
QFrame#topbar, QFrame#card {
    background: white;
    border: 1px solid #e2e6ed;
    border-radius: 12px;
}
QLabel#title {
    font-size: 20px;
    font-weight: 700;
}
QLabel#muted {
    color: #7f899b;
    font-size: 18px;
}
QPushButton {
    min-height: 48px;
    padding: 0px 16px;
    border: 1px solid #dce1e9;
    border-radius: 8px;
    background: white;
}
QPushButton:hover {
    border: 1px solid #ff7772;
    color: #e74f4a;
}
QPushButton#primary {
    color: white;
    background: #ff5954;
    border: none;
    font-weight: 600;
}
QPushButton#danger {
    color: #e4514c;
    background: #fff2f1;
    border: 1px solid #ffd2cf;
}
QPushButton:disabled, QPushButton#danger:disabled {
    color: #a9b1c0;
    background: #f3f5f8;
    border: 1px solid #e2e6ed;
}
QPushButton#primary:disabled {
    color: white;
    background: #ffb0ad;
    border: none;
}
QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QDateEdit, QDateTimeEdit, QTimeEdit, QTextEdit, QPlainTextEdit {
    min-height: 46px;
    background: white;
    border: 1px solid #dce1e9;
    border-radius: 7px;
    padding: 7px 10px;
}
QComboBox {
    padding-right: 48px;
}
QSpinBox {
    padding-right: 40px;
}
QSpinBox::up-button, QSpinBox::down-button {
    subcontrol-origin: border;
    width: 34px;
    background: #f7f8fa;
    border-left: 1px solid #e5e9f0;
}
QSpinBox::up-button {
    subcontrol-position: top right;
    border-top-right-radius: 7px;
    border-bottom: 1px solid #e5e9f0;
}
QSpinBox::down-button {
    subcontrol-position: bottom right;
    border-bottom-right-radius: 7px;
}
QSpinBox::up-arrow {
    image: url(:/qt-project.org/styles/commonstyle/images/up-16.png);
    width: 12px;
    height: 12px;
}
QSpinBox::down-arrow {
    image: url(:/qt-project.org/styles/commonstyle/images/down-16.png);
    width: 12px;
    height: 12px;
}
QSpinBox::up-button:hover, QSpinBox::down-button:hover {
    background: #eef1f5;
}
QWidget#table_cell QLineEdit {
    min-height: 26px;
    padding: 4px 8px;
}
QWidget#table_cell QPushButton {
    min-height: 34px;
}
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: top right;
    width: 42px;
    border: none;
    border-left: 1px solid #e5e9f0;
    border-top-right-radius: 7px;
    border-bottom-right-radius: 7px;
}
QComboBox::down-arrow {
    image: url("@ARROW@");
    width: 18px;
    height: 18px;
}
QComboBox::down-arrow:on {
    top: 1px;
}
QComboBox QAbstractItemView::item {
    min-height: 48px;
    padding: 4px 9px;
}
QTableWidget, QTableView {
    font-size: 18px;
    background: white;
    border: 1px solid #e2e6ed;
    border-radius: 8px;
    gridline-color: #edf0f4;
    selection-background-color: #fff1f0;
    selection-color: #273043;
}
QTableWidget::item, QTableView::item {
    padding: 9px 8px;
}
QTableWidget::item:selected, QTableView::item:selected {
    background: #fff1f0;
    color: #273043;
}
QHeaderView::section {
    font-size: 18px;
    min-height: 52px;
    background: #f7f8fa;
    color: #657086;
    border: none;
    border-bottom: 1px solid #e2e6ed;
    padding: 9px 8px;
}
QCheckBox::indicator, QTableWidget::indicator, QTableView::indicator {
    width: 24px;
    height: 24px;
}
QGroupBox {
    background: white;
    border: 1px solid #e2e6ed;
    border-radius: 10px;
    margin-top: 14px;
    padding: 18px 12px 12px 12px;
    font-weight: 600;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 14px;
    padding: 0px 5px;
}
)QSS";
    return replace_all(sheet, "@ARROW@", arrow);
}

}  // namespace orvane
