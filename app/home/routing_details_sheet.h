#pragma once

#include "app/core/region_catalogue.h"

#include <vector>

namespace velto {

class BottomSheet;
class HomePage;

// The sheet behind the routing summary: the routing mode and the number of
// rules, then the custom-pool card, the free-pool card, or one row per
// selected country that has working nodes.
class RoutingDetailsSheet {
public:
    RoutingDetailsSheet() = delete;

    static constexpr const char *kHeader = "routingDetailsHeader";
    static constexpr const char *kRuleCount = "routingDetailsRuleCount";
    static constexpr const char *kCustomCard = "routingCustomCard";
    static constexpr const char *kManageButton = "routingManageButton";
    static constexpr const char *kFreeCard = "routingFreeCard";
    static constexpr const char *kCountryRow = "routingCountryRow";
    static constexpr const char *kNoNodes = "routingNoNodes";

    // Shows the sheet and returns at once.
    static void openRoutingDetails(HomePage &home);
    // The sheet for `countries` (resolved once when it opens), not shown yet.
    static BottomSheet *buildRoutingDetailsSheet(HomePage &home, const std::vector<CountryEntry> &countries);
};

} // namespace velto
