#pragma once

#include "app/connection/home_state_services.h"
#include "app/control_plane/control_plane_api.h"

#include <memory>

class QObject;

namespace velto {

class AccountIdentity;
class EngineService;
class ErrorReportState;
class LocaleController;
class NodeHealthVault;
class PluginRegistry;
class QuitSequence;
class SubscriptionStore;
class TrafficMeter;

// The application's services, built once by the application entry in the
// order they depend on each other and destroyed in reverse:
//
//   plugins -> preferences -> credentials -> HTTP -> control plane
//           -> identity -> error reports -> engine service -> health vault -> traffic meter
//           -> subscription store -> locale -> payments
//
// Whoever needs one is handed it (the root of the interface, the home state's
// services); nothing reaches a service through a global. The preference and
// credential stores are still their own single instances, made at first use;
// they move in here one by one, each at its place in the order. The payments
// client has no state: calls only.
// Tests build their own (one per test), so no state leaks between tests.
class AppServices {
public:
    AppServices();
    ~AppServices();
    AppServices(const AppServices &) = delete;
    AppServices &operator=(const AppServices &) = delete;

    PluginRegistry &plugins() const { return *m_plugins; }
    // The control plane's endpoint state; its copies share it.
    const ControlPlaneApi &controlPlane() const { return m_controlPlane; }
    // The installation's account: its key, ticket and figures.
    AccountIdentity &identity() const { return *m_identity; }
    // The recorded failures and the error reports sent over the control
    // plane (none until the entry installs the sending, after start-up).
    ErrorReportState &errorReport() const { return *m_errorReport; }
    EngineService &engine() const { return *m_engine; }
    NodeHealthVault &healthVault() const { return *m_healthVault; }
    TrafficMeter &trafficMeter() const { return *m_trafficMeter; }
    SubscriptionStore &subscriptions() const { return *m_subscriptions; }
    // The interface language: the controller the interface's texts are read
    // in (the only one the application makes).
    LocaleController &locale() const { return *m_locale; }

    // What the home state works with: the engine, the control plane, the
    // identity and these services.
    HomeStateServices homeStateServices() const;

    // The application's quit over these services (the proxy switched off,
    // the engine stopped, pending writes finished): built last, so it is
    // gone before any service it uses. The entry attaches it to the
    // application; tests run it themselves or leave it.
    QuitSequence &quitSequence() const { return *m_quit; }

    // The services of the running application: owned by the application
    // object (made with it at the host's first call, destroyed with it, after
    // the main window and everything on it). Needs the application object.
    static AppServices &ofApplication();

private:
    // Declared in building order; members are destroyed in reverse.
    std::unique_ptr<PluginRegistry> m_plugins;
    ControlPlaneApi m_controlPlane;
    std::unique_ptr<AccountIdentity> m_identity;
    std::unique_ptr<ErrorReportState> m_errorReport;
    std::unique_ptr<EngineService> m_engine;
    // Shared with the calls under way on them, which keep them to their end.
    std::shared_ptr<NodeHealthVault> m_healthVault;
    std::shared_ptr<TrafficMeter> m_trafficMeter;
    std::unique_ptr<SubscriptionStore> m_subscriptions;
    std::unique_ptr<LocaleController> m_locale;
    std::unique_ptr<QuitSequence> m_quit;
};

} // namespace velto
