// HeightFill: heights of uncertain pixels (textureless areas, where only noise and the halo of
// defocused neighbours move the focus measure) taken from confident surroundings. Confident
// pixels keep their heights, so a step between two confident levels stays a step.
#pragma once

#include "FineHeights.h"

// Confidence from which a pixel's own height is kept.
constexpr float kTrustedConfidence = 0.5f;

// Replaces the height of every pixel whose confidence is below kTrustedConfidence from the
// confident heights around it, each weighted by its confidence. Where the confident heights
// within a few pixels more than the zone's window (`zone` the merges') stand at levels more than
// two layers apart, a step is near: the pixel takes only those within a layer of its own
// measured height (in blocks of 4 x 4 pixels), the side of the step it was measured on, so that
// the step stays where the confident pixels put it. Elsewhere it takes a smooth interpolation (a
// push-pull pyramid: confident pixels pass up, the coarse levels fill the holes on the way
// down). Without any confident pixel the heights stay as they are.
void FillUncertain(HeightEstimate &estimate, int zone);
