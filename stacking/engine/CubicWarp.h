// CubicWarp: OpenCV's bicubic warpAffine of a BGR frame (8 bits, 3 channels, the map taking the
// destination's pixels to the source's, the source's edge repeated beyond it), the same bits,
// with each pixel's sixteen products summed by vector instructions: OpenCV takes them one at a
// time, which made the cubic layout the costliest step of an aligned run.
#pragma once

#include <opencv2/core.hpp>

#include <functional>

// Runs tasks 0 ... count - 1, each once, on threads of its own choosing.
using ParallelTasks = std::function<void(int count, const std::function<void(int task)> &task)>;

// `dst`: CV_8UC3, its size the destination's; `src`: CV_8UC3. Bands of rows are shared out by
// `parallel`, or over OpenCV's threads without it; the result does not depend on the threads.
void WarpCubicBgr(const cv::Mat &src, cv::Mat &dst, const cv::Matx23d &map,
                  const ParallelTasks &parallel = {});
