// The deployment profile of the programs a test starts (the host program, the
// local service program), in place of the build's own profile library: the
// same kind of values, on loopback ports the test picked when it started, so
// those programs never meet the local service, the engine or the proxy of a
// ./run.sh running beside the test (see writeTestDeploymentProfile).
//
// Built only into the test tree (never beside the host program, never into a
// bundle): the test puts its folder first on the loader's library path of the
// programs it starts and names the profile file it wrote in
// VELTO_TEST_DEPLOYMENT_FILE. A program that loads this library without that
// file stops at once rather than run against a guessed deployment.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readTestProfile()
{
    const char *path = std::getenv("VELTO_TEST_DEPLOYMENT_FILE");
    if (!path || !*path) {
        std::fprintf(stderr, "test deployment profile: VELTO_TEST_DEPLOYMENT_FILE is not set\n");
        std::abort();
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str().empty()) {
        std::fprintf(stderr, "test deployment profile: cannot read %s\n", path);
        std::abort();
    }
    return text.str();
}

const std::string g_profile = readTestProfile();

} // namespace

namespace velto::detail {
extern const char *const kDeploymentProfileName = "test";
extern const char *const kDeploymentProfileJson = g_profile.c_str();
} // namespace velto::detail
