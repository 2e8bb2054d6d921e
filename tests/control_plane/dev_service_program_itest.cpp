// The demo runs the local control-plane service as its own program; this
// starts that program on free ports and talks to it as the client would.
#include "app/control_plane/control_plane_api.h"
#include "app/platform/http_client.h"
#include "support/dev_service_fixture.h"
#include "support/test_environment.h"

#include <QProcess>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velto::ControlPlaneApi;
using velto::HttpClient;
using velto::HttpRequest;
using velto::testing::DevServiceFixture;
using velto::testing::runTask;

namespace {

// Generous: 16 copies of this test starting their services at once take a
// while on a small machine.
constexpr auto kProgramStartLimit = 30s;
constexpr int kPortAttempts = 5;

TEST(DevServiceProgram, ServesTheProfileEndpointsItIsGiven)
{
    velto::testing::ensureApp();
    velto::testing::TempPreferences prefs;
    // Free ports can be taken by a test running beside this one before the
    // program binds them; it then stops at once and gets fresh ones.
    QProcess program;
    quint16 a = 0, b = 0, plain = 0;
    bool ready = false;
    for (int attempt = 0; attempt < kPortAttempts && !ready; ++attempt) {
        a = DevServiceFixture::portForAChild();
        do
            b = DevServiceFixture::portForAChild();
        while (b == a);
        do
            plain = DevServiceFixture::portForAChild();
        while (plain == a || plain == b);

        program.setProgram(QStringLiteral(VELTO_BUILD_DIR "/bin/velto_dev_service"));
        program.setArguments({QStringLiteral("--ports"), QStringLiteral("%1,%2").arg(a).arg(b),
                              QStringLiteral("--plain-port"), QString::number(plain),
                              QStringLiteral("--manifest-endpoint"), QStringLiteral("https://localhost:%1").arg(b)});
        program.start();
        ASSERT_TRUE(program.waitForStarted(3000));
        velto::testing::waitUntil([&] {
            program.waitForReadyRead(10);
            return program.peek(4096).contains("ready") || program.state() == QProcess::NotRunning;
        }, kProgramStartLimit);
        ready = program.peek(4096).contains("ready");
        if (!ready) {
            const QByteArray why = program.readAllStandardError();
            program.kill();
            program.waitForFinished(3000);
            ASSERT_TRUE(why.contains("already in use")) << why.toStdString();
        }
    }
    ASSERT_TRUE(ready);

    auto values = velto::deployment();
    values.controlPlaneBases = {QStringLiteral("https://localhost:%1").arg(a).toStdString()};
    values.manifestUrl = QStringLiteral("https://localhost:%1/manifest.json").arg(a).toStdString();
    values.dohResolvers = {QStringLiteral("127.0.0.1:%1").arg(a).toStdString()};
    values.extraCaFile = VELTO_DEV_PKI_DIR "/ca.pem";
    velto::setDeploymentForTesting(values);
    // A client of its own, over the values just installed.
    const ControlPlaneApi controlPlane;

    // The manifest it serves opens with the shared passphrase.
    EXPECT_TRUE(runTask(controlPlane.discoverEndpoints()));
    EXPECT_EQ(controlPlane.baseEndpoints().last(), QStringLiteral("https://localhost:%1").arg(b));

    HttpRequest check;
    check.url = QUrl(QStringLiteral("http://localhost:%1/generate_204").arg(plain));
    check.timeout = 2s;
    EXPECT_EQ(runTask(HttpClient::send(check)).status, 204);

    program.terminate();
    if (!program.waitForFinished(3000))
        program.kill();
    velto::resetDeploymentForTesting();
}

} // namespace
