#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/platform/deployment.h"
#include "support/async_test.h"
#include "tools/dev_service/dev_service.h"

#include <QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace velto::testing {

// Runs the local control-plane service in-process on free loopback ports and
// installs deployment values that point at it (bases, manifest, resolvers,
// check URLs, the build's development CA). It holds a control-plane client of
// its own (controlPlane()), made afresh whenever the values are installed, so
// every test starts from the built-in list of its own service.
class DevServiceFixture {
public:
    struct Options {
        int bases = 2;               // HTTPS control-plane bases
        bool plain = true;           // a plain HTTP endpoint (check URL, speed test)
    };

    DevServiceFixture();
    explicit DevServiceFixture(Options options);
    ~DevServiceFixture();

    dev::DevService &service() { return *m_service; }
    // The test's control-plane client: what the application's services would
    // hand to the code under test.
    const ControlPlaneApi &controlPlane() const { return m_controlPlane; }
    const dev::DevService &service() const { return *m_service; }
    // Endpoint index of base i (0-based) and its URL as the client sees it.
    int base(int i) const { return m_bases.at(i); }
    QString baseUrl(int i) const;
    int plainEndpoint() const { return m_plain; }
    quint16 port(int endpoint) const { return m_service->port(endpoint); }

    // The deployment values installed for this fixture; change and reinstall
    // (which also gives the fixture a fresh control-plane client).
    DeploymentValues &values() { return m_values; }
    void install();

    // A loopback port nothing listens on (connections are refused). It stays
    // bound for the rest of the process, so a test running beside this one
    // can never start a server on it.
    static quint16 unusedPort();
    // A loopback port free at the moment of the call, for a child process to
    // listen on (it cannot be held for the child; another process could take
    // it in between, which is rare enough for a test).
    static quint16 portForAChild();

private:
    std::unique_ptr<dev::DevService> m_service;
    QList<int> m_bases;
    int m_plain = -1;
    DeploymentValues m_values;
    ControlPlaneApi m_controlPlane;
};

} // namespace velto::testing
