// focalis-stack's relief outputs beside the sharp image and the height map: the calibration
// file of the model (--um-per-pixel, --um-per-layer), the relief as a mesh (--mesh,
// --mesh-vertices) and the heights between layers with their confidence (--heights,
// --confidence).
#pragma once

#include "Calibration.h"
#include "FineHeights.h"
#include "MeshExport.h"
#include "diskfile.h"

#include <QCommandLineOption>
#include <QImage>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QCommandLineParser;

struct ReliefOutputs
{
    std::optional<relief::Calibration> calibration;
    QString mesh;
    qint64 meshVertices = 0;
    QString heights;    // heights between layers (.gsf or .tif); empty: none
    QString confidence; // their confidence, the same way
    bool WantsHeights() const { return !heights.isEmpty() || !confidence.isEmpty(); }
};

QList<QCommandLineOption> reliefOptions();

// Reads the options into `outputs`; false on a bad value, `why`'s words its message. `model`
// is the -m path, empty without one.
bool parseReliefOptions(const QCommandLineParser &parser, const QString &model, ReliefOutputs &outputs,
                        Failure *why);

// The calibration file beside the model and the mesh, written to temporary files by Prepare
// (false with why on failure) and put in place by the caller, with the run's other results, in
// one group.
class ReliefFiles
{
public:
    bool Prepare(const ReliefOutputs &outputs, const QString &model, const QImage &heights,
                 const QImage &sharp, Failure *why);
    // The heights between layers and their confidence, as the outputs ask.
    bool PrepareHeights(const ReliefOutputs &outputs, const HeightEstimate &estimate, Failure *why);
    std::vector<imgtools::PendingFile *> Pending();

private:
    imgtools::PendingFile m_calibration;
    bool m_hasCalibration = false;
    relief::MeshFiles m_mesh;
    std::vector<std::unique_ptr<imgtools::PendingFile>> m_heights;
};
