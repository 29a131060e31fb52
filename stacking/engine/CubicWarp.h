// CubicWarp: OpenCV's bicubic warpAffine of a BGR frame (8 bits, 3 channels, the map taking the
// destination's pixels to the source's, the source's edge repeated beyond it), the same bits,
// with each pixel's sixteen products summed by vector instructions: OpenCV takes them one at a
// time, which made the cubic layout the costliest step of an aligned run.
#pragma once

#include <opencv2/core.hpp>

// `dst`: CV_8UC3, its size the destination's; `src`: CV_8UC3. Rows are shared out over
// OpenCV's threads; the result does not depend on their count.
void WarpCubicBgr(const cv::Mat &src, cv::Mat &dst, const cv::Matx23d &map);
