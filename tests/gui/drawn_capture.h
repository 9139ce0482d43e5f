#pragma once

#include "publishing/failure_pictures.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>

namespace orvane::testing {

// A picture as a capture of the studio's upload page would store it: a
// page-sized white PNG with a red button and, when given, a header line.
inline PageCapture drawn_capture(int width = 1280, int height = 625, const QString& header = {}) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    if (!header.isEmpty()) painter.drawText(10, 20, header);
    painter.fillRect(10, 330, 60, 22, QColor(0xfe, 0x2c, 0x55));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    PageCapture c;
    c.png = bytes.toStdString();
    c.url = "http://127.0.0.1:8080/tiktokstudio/upload?from=webapp";
    c.width = width;
    c.height = height;
    return c;
}

}  // namespace orvane::testing
