#pragma once

#include "publishing/failure_pictures.h"

#include <QDialog>
#include <QPixmap>
#include <QString>

#include <filesystem>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvane {

// The picture of a failed row with the address the page had: scaled to the
// dialog, the address selectable and copyable, the file openable in the
// system's picture viewer. Enter and Esc close it.
class FailureViewer : public QDialog {
    Q_OBJECT
public:
    // `summary`: account, time and reason of the record, one line each.
    FailureViewer(const FailurePicture& picture, const QString& summary, QWidget* parent = nullptr);

    // Opens a file with the system's default program (tests record it).
    void set_file_opener(std::function<void(const std::filesystem::path&)> open_file);
    void copy_url();
    void open_picture();
    // The picture as read from disk; null when the file could not be read.
    const QPixmap& source() const { return source_; }

    QLabel* summary_label = nullptr;
    QLabel* picture_label = nullptr;
    QLineEdit* url_field = nullptr;
    QPushButton* copy_button = nullptr;
    QPushButton* open_button = nullptr;
    QPushButton* close_button = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void rescale();

    FailurePicture picture_;
    QPixmap source_;
    std::function<void(const std::filesystem::path&)> open_file_;
};

// The record's lines shown above its picture.
QString failure_viewer_summary(const std::string& account_name, const std::string& created_at,
                               const std::string& failure_stage, const std::string& failure_reason);

}  // namespace orvane
