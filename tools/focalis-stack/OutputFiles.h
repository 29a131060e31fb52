// The files a focalis-stack run writes, kept apart from each other and from its frames.
#pragma once

#include "ReliefOutputs.h"

#include <QString>
#include <QStringList>

// Refuses a run one of whose files would replace another of its outputs or one of `frames`
// (through a link, a hard link or ".." too): false, and `why`'s words name both and the file.
// `model` is empty without -m.
bool CheckOutputsApart(const QString &sharp, const QString &model, const ReliefOutputs &relief,
                       const QStringList &frames, Failure *why);
