#pragma once

#include <QString>
#include <optional>

namespace velto {

// What a latency chip says about a node: its band names the colour (green
// fast, amber medium, orange slow, red failed, blue UDP-only, grey untested).
enum class LatencyBand { Untested, Fast, Medium, Slow, Failed, UdpOnly };

// Latency results below these bounds fall in the faster band.
inline constexpr int kLatencyFastBelowMs = 200;
inline constexpr int kLatencyMediumBelowMs = 450;

struct LatencyChipContent {
    bool spinner = false;   // a test runs: a spinner instead of the text
    QString text;           // empty while the spinner shows
    LatencyBand band = LatencyBand::Untested;
    bool tappable = true;   // a tap runs the single test

    bool operator==(const LatencyChipContent &) const = default;
};

// The chip of a node from its stored result (none when never tested) and
// whether a test of it runs now. Texts come from the text table.
LatencyChipContent latencyChipContent(std::optional<int> result, bool underTest);

// The band alone of a stored result.
LatencyBand latencyBandOf(std::optional<int> result);

} // namespace velto
