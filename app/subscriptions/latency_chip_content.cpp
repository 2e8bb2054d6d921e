/*
 * Sorts a latency result into a band and picks the chip's text from that band, so colour and
 * wording cannot disagree.
 */
#include "app/subscriptions/latency_chip_content.h"

#include "app/core/text_table.h"
#include "app/subscriptions/node_latency_probe.h"

namespace velto {

LatencyBand latencyBandOf(std::optional<int> result)
{
    if (!result)
        return LatencyBand::Untested;
    // Tested before the sign, so the marker keeps its own band whatever its value.
    if (*result == kLatencyUdpOnly)
        return LatencyBand::UdpOnly;
    // No measure gives 0; it is shown as the failure it would be.
    if (*result <= 0)
        return LatencyBand::Failed;
    // The bounds are exclusive: 199 is fast, 200 medium and 450 slow.
    if (*result < kLatencyFastBelowMs)
        return LatencyBand::Fast;
    if (*result < kLatencyMediumBelowMs)
        return LatencyBand::Medium;
    return LatencyBand::Slow;
}

LatencyChipContent latencyChipContent(std::optional<int> result, bool underTest)
{
    LatencyChipContent chip;
    chip.band = latencyBandOf(result);
    // The band of the previous result stays set under the spinner.
    if (underTest) {
        chip.spinner = true;
        chip.tappable = false;
        return chip;
    }
    switch (chip.band) {
    case LatencyBand::Untested:
        chip.text = velto::tr("sub_test_btn");
        break;
    case LatencyBand::UdpOnly:
        chip.text = QStringLiteral("UDP");
        break;
    case LatencyBand::Failed:
        chip.text = velto::tr("sub_test_timeout");
        break;
    default:
        // Only the three timed bands get here, and they imply a present, positive result, so the
        // dereference holds.
        chip.text = QString::number(*result) + QStringLiteral("ms");
        break;
    }
    return chip;
}

} // namespace velto
