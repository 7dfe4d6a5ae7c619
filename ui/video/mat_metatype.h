// Frames travel between the player's threads in queued signals.
#pragma once

#include <QMetaType>

#include <opencv2/core.hpp>

Q_DECLARE_METATYPE(cv::Mat)
