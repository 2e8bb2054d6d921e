#pragma once

#include "app/platform/deployment.h"

namespace velto::testing {

// The build's profile with its local service's endpoints (control-plane
// bases, manifest, resolvers, check, speed-test and rule-set URLs) on loopback
// ports that are bound and never listen, held for the whole process. What a
// test process runs on wherever a test installs no service of its own
// (TempPreferences and DevServiceFixture put it in place), so a call the test
// did not stage, or one still running after the test, meets a refused
// connect and never a ./run.sh's local service on the profile's fixed ports.
const DeploymentValues &quietBuiltInDeployment();
void installQuietDeployment();

} // namespace velto::testing
