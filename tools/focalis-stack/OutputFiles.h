// The files a focalis-stack run writes, kept apart from each other and from its frames.
#pragma once

#include "ReliefOutputs.h"

#include <QString>
#include <QStringList>

#include <optional>

// Refuses a run one of whose files would replace another of its outputs or one of `frames`
// (through a link, a hard link or ".." too): the message names both and the file. `model` is
// empty without -m.
std::optional<QString> CheckOutputsApart(const QString &sharp, const QString &model,
                                         const ReliefOutputs &relief, const QStringList &frames);
