#pragma once

#include <opencv2/core.hpp>

namespace zd::lensdetect {

// Shows a picture in the detector's diagnostic window "rgb" (made on first
// use, kept until the program ends). Callable from any thread: the picture
// is copied and handed to the GUI thread, never waited for. Does nothing
// without a GUI application.
void showDiagnosticPicture(const cv::Mat &bgr);

// The setting that switches the window on ("lensDetection/diagnosticWindow"
// in the program's settings store); off unless set.
bool diagnosticWindowEnabled();

} // namespace zd::lensdetect
