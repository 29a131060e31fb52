/*
 * Lists the files a run will write, each with the words that name it in a message, and refuses the
 * run when two of them, or one of them and an input frame, are the same file. FindSharedFile gets
 * the bare paths in the order of that list, so the indices it returns lead back to the words.
 */
#include "OutputFiles.h"

#include "Calibration.h"
#include "MeshExport.h"
#include "diskfile.h"

#include <vector>

namespace {

// The role goes straight into the refusal, as in "the heights and frame 3 cannot share the file
// ...".
struct Output
{
    QString role;
    QString path;
};

// In the order a run writes them.
std::vector<Output> outputsOf(const QString &sharp, const QString &model, const ReliefOutputs &relief)
{
    std::vector<Output> outputs{{QStringLiteral("the sharp image"), sharp}};
    if (!model.isEmpty()) {
        outputs.push_back({QStringLiteral("the height map"), model});
        if (relief.calibration)
            outputs.push_back({QStringLiteral("the calibration"), relief::CalibrationFileName(model)});
    }
    if (!relief.heights.isEmpty())
        outputs.push_back({QStringLiteral("the heights"), relief.heights});
    if (!relief.confidence.isEmpty())
        outputs.push_back({QStringLiteral("the confidence"), relief.confidence});
    const QStringList mesh = relief::MeshFileNames(relief.mesh);
    for (int k = 0; k < mesh.size(); ++k) {
        // The mesh itself is the last name. Of three, 0 is the texture, 1 the material and 2 the
        // mesh; a single name is the mesh.
        const bool companion = k + 1 < mesh.size();
        outputs.push_back({!companion ? QStringLiteral("the mesh")
                           : k == 0   ? QStringLiteral("the mesh's texture")
                                      : QStringLiteral("the mesh's material"),
                           mesh[k]});
    }
    return outputs;
}

} // namespace

bool CheckOutputsApart(const QString &sharp, const QString &model, const ReliefOutputs &relief,
                       const QStringList &frames, Failure *why)
{
    const std::vector<Output> outputs = outputsOf(sharp, model, relief);
    QStringList written;
    for (const Output &output : outputs)
        written << output.path;
    const std::optional<imgtools::SharedFile> shared = imgtools::FindSharedFile(written, frames);
    if (!shared)
        return true;
    const Output &first = outputs[shared->first];
    // The second index counts in the frames or in the outputs, as secondIsRead tells. Frames are
    // numbered from 1 for the user, so index 0 reads "frame 1".
    const QString second = shared->secondIsRead ? QStringLiteral("frame %1").arg(shared->second + 1)
                                                : outputs[shared->second].role;
    return Fail(
        why, Failure(Failure::Cause::Other,
                     QStringLiteral("%1 and %2 cannot share the file %3").arg(first.role, second, first.path),
                     first.path));
}
