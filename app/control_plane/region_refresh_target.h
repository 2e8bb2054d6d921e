#pragma once

#include "app/core/region_catalogue.h"

#include <QString>

namespace velto {

// What a region-catalogue refresh needs from the screen state that shows the
// catalogue (the home state implements it). Every call happens on the event
// loop; refreshRegions checks isMounted() before each of the others.
class RegionRefreshTarget {
public:
    virtual ~RegionRefreshTarget() = default;

    // The screen is still shown.
    virtual bool isMounted() const = 0;
    // Visible progress of a refresh the user started.
    virtual void setRefreshingRegions(bool refreshing) = 0;
    // A fresh, non-empty catalogue.
    virtual void setRegionCatalogue(const RegionCatalogue &catalogue) = 0;
    // A refresh the user started failed; errorText is the failure's display
    // text. The screen shows it in its 4-second snack bar
    // (text key refresh_regions_fail, parameter err).
    virtual void showRegionRefreshFailure(const QString &errorText) = 0;
};

} // namespace velto
