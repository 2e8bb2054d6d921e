/*
 * Checks the built-in deployment values and the parser that turns a JSON profile into such values
 * or throws VeltoError. The current values are shared by the whole process, so a test that
 * installs its own has to reset them before it ends.
 */
#include "app/platform/deployment.h"
#include "app/platform/velto_error.h"

#include <gtest/gtest.h>

using namespace velto;

TEST(Deployment, BuiltInProfileIsCompleteForTheLocalService)
{
    const auto &d = deployment();
    EXPECT_EQ(d.profile, "local");
    // Stops the test here if the count is off, while the other checks let it go on.
    ASSERT_EQ(d.controlPlaneBases.size(), 2u);
    EXPECT_EQ(d.dohResolvers.size(), 2u);
    // The loop goes over pointers, so the strings are not copied.
    for (const auto *value : {&d.productDomain, &d.manifestUrl, &d.payloadPassphrase, &d.dynamicKeyPrefix,
                              &d.authProtocolTag, &d.deviceHashSalt, &d.checkUrl, &d.plainCheckUrl,
                              &d.speedTestUrl, &d.directResolver, &d.remoteResolver})
        EXPECT_FALSE(value->empty());
    // The local profile never points outside this machine.
    for (const auto &url : {d.checkUrl, d.plainCheckUrl, d.speedTestUrl, d.manifestUrl, d.remoteResolver})
        EXPECT_TRUE(url.find("://localhost") != std::string::npos || url.find("://127.0.0.1") != std::string::npos)
            << url;
    // The configure step fills in the build tree's CA.
    EXPECT_EQ(d.extraCaFile.find('@'), std::string::npos);
    // A shipped profile keeps the engine's fixed controller port.
    EXPECT_EQ(d.controllerPort, 0);
}

// A missing or null port gives 0, meaning none was named. A port that is named must be a whole
// number from 1 to 65535, so an explicit 0 is refused and not read as "none".
TEST(Deployment, AProfileMayNameTheControllerPort)
{
    struct Case {
        const char *doc;
        int port; // -1: refused
    };
    const Case cases[] = {
        {"{}", 0},
        {"{\"controller_port\": null}", 0},
        {"{\"controller_port\": 19191}", 19191},
        {"{\"controller_port\": 65535}", 65535},
        {"{\"controller_port\": 0}", -1},
        {"{\"controller_port\": 65536}", -1},
        {"{\"controller_port\": -5}", -1},
        {"{\"controller_port\": \"19191\"}", -1},
        {"{\"controller_port\": 19191.5}", -1},
    };
    for (const Case &c : cases) {
        if (c.port < 0) {
            EXPECT_THROW(parseDeploymentProfile(c.doc), VeltoError) << c.doc;
            continue;
        }
        EXPECT_EQ(parseDeploymentProfile(c.doc).controllerPort, c.port) << c.doc;
    }
}

TEST(Deployment, TestsCanInstallAndResetValues)
{
    DeploymentValues v = deployment();
    v.productDomain = "example.invalid";
    setDeploymentForTesting(v);
    EXPECT_EQ(deployment().productDomain, "example.invalid");
    // Without the reset, later tests in this process would see "example.invalid".
    resetDeploymentForTesting();
    EXPECT_NE(deployment().productDomain, "example.invalid");
}

TEST(Deployment, MalformedProfilesAreRefused)
{
    // Each document fails differently: no JSON, a list at the top, a string for a list, a number
    // for a string, a number inside a list of strings.
    for (const char *doc : {"", "[]", "{\"control_plane_bases\": \"x\"}", "{\"manifest_url\": 5}",
                            "{\"doh_resolvers\": [1]}"})
        EXPECT_THROW(parseDeploymentProfile(doc), VeltoError) << doc;
}
