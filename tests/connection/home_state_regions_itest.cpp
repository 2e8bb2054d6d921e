#include "app/shell/app_services.h"
#include "app/connection/home_state.h"
#include "app/core/region_catalogue.h"
#include "app/platform/preference_store.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"
#include "tools/dev_service/catalogue_api.h"

#include <gtest/gtest.h>

using namespace velto;
using velto::testing::DevServiceFixture;
using velto::testing::runTask;
using velto::testing::TempPreferences;

// The home state's region refresh against the local control-plane service:
// the fetched catalogue replaces the shown one and is cached for the next start.
TEST(HomeStateRegions, RefreshFromTheServiceReplacesAndCachesTheCatalogue)
{
    velto::testing::ensureApp();
    TempPreferences temp;
    DevServiceFixture fixture;
    AppServices app;
    HomeStateServices services = app.homeStateServices();
    HomeState state(services);
    runTask(state.refreshRegions(false));
    EXPECT_FALSE(state.refreshingRegions);
    ASSERT_FALSE(state.regionCatalogue.empty());
    EXPECT_EQ(loadCachedRegions(), state.regionCatalogue);
}
