// AffineEcc: the enhanced correlation coefficient's refinement of an affine map between two grey
// levels (Evangelidis and Psarakis), the iteration of OpenCV's findTransformECC. Each iteration
// warps the image, its gradients and its coverage onto the template and forms the sums of the
// Gauss-Newton step in one pass, over bands of template rows of a fixed height whose sums are
// added in the bands' order: the bands may be shared out over any threads and give the same bits.
// findTransformECC makes a dozen images an iteration on one thread, which put the last neighbour
// step of a run on its critical path.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <vector>

// Runs tasks 0 ... count - 1, each once, on threads of its own choosing.
using ParallelTasks = std::function<void(int count, const std::function<void(int task)> &task)>;

// The level that is warped onto the template: its grey values and their gradients (central
// differences, zero along the edges, as findTransformECC takes them), side by side per pixel.
class EccImage
{
public:
    // `grey`: CV_32F. Bands of rows are shared out by `parallel` where given.
    explicit EccImage(const cv::Mat &grey, const ParallelTasks &parallel = {});

    cv::Size size() const { return m_samples.size(); }
    // CV_32FC3: value, d/dx, d/dy.
    const cv::Mat &samples() const { return m_samples; }

private:
    cv::Mat m_samples;
};

// `warp` (the template's pixels, (0, 0) at its first, to the image's) refined: at most
// criteria.maxCount iterations, until the correlation changes by less than criteria.epsilon.
// Only template pixels whose nearest image pixel lies inside the image count; the image is black
// beyond its edges. The correlation before the last update, or nothing where the iteration
// fails (no pixel in common, a flat image, a step that would lower the correlation). Bands are
// shared out by `parallel`, or over OpenCV's threads without it.
// The correlation of `templ` with `image` laid on it by each of `maps` (the template's pixels to
// the image's) as cv::warpAffine lays it bilinearly, over the template pixels whose four image
// pixels lie inside the image (as an all-white image so laid stays white); 0 where they are
// fewer than a quarter of the template or either side is flat. As computeECC's correlation of
// the laid image.
std::vector<double> WarpedCorrelations(const cv::Mat &templ, const EccImage &image,
                                       const std::vector<cv::Matx23d> &maps,
                                       const ParallelTasks &parallel = {});

std::optional<double> RefineAffineEcc(const cv::Mat &templ, const EccImage &image, cv::Matx23d &warp,
                                      const cv::TermCriteria &criteria, const ParallelTasks &parallel = {});
