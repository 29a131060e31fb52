// Nouns after a count in the Russian interface: "1 вершина", "3 вершины", "5 вершин".
#pragma once

#include <QString>

// The form of a noun that goes after `count`: `one` for 1, 21, 101…, `few` for 2–4, 22–24…,
// `many` for the rest (0, 5–20, 25–30…, and 11–14 of every hundred).
QString CountNoun(qint64 count, const QString &one, const QString &few, const QString &many);
