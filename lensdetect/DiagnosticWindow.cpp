/*
 * Shows pictures from the lens detector in a single window. showDiagnosticPicture converts the
 * picture in the caller's thread and queues the rest to the application object's thread, where the
 * window is made on demand, given the picture and repainted; paintEvent then stretches the picture
 * over the whole window.
 */
#include "lensdetect/DiagnosticWindow.h"

#include "core/Lib360Utils.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QRasterWindow>
#include <QSettings>
#include <opencv2/imgproc.hpp>

namespace zd::lensdetect {

namespace {

class PictureWindow : public QRasterWindow {
public:
    void show(const QImage &picture)
    {
        m_picture = picture;
        // Title and size are set while the window is hidden, so a size the user drags it to
        // survives the pictures that follow.
        if (!isVisible()) {
            setTitle(QStringLiteral("rgb"));
            resize(m_picture.size().scaled(800, 800, Qt::KeepAspectRatio));
            QRasterWindow::show();
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.drawImage(QRect(QPoint(0, 0), size()), m_picture);
    }

private:
    QImage m_picture;
};

} // namespace

bool diagnosticWindowEnabled()
{
    QSettings settings(QString::fromLatin1(Lib360Utils::kOrganization), QString::fromLatin1(Lib360Utils::kApplication));
    return settings.value(QStringLiteral("lensDetection/diagnosticWindow"), false).toBool();
}

void showDiagnosticPicture(const cv::Mat &bgr)
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app || bgr.empty() || bgr.type() != CV_8UC3)
        return;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    // The QImage built on rgb.data borrows that buffer, which is gone when this call returns;
    // copy() gives the queued lambda pixels of its own.
    const QImage picture = QImage(rgb.data, rgb.cols, rgb.rows, int(rgb.step), QImage::Format_RGB888).copy();
    QMetaObject::invokeMethod(
        app,
        [picture] {
            static QPointer<PictureWindow> window;
            if (!window)
                window = new PictureWindow;
            window->show(picture);
        },
        Qt::QueuedConnection);
}

} // namespace zd::lensdetect
