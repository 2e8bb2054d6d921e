#include "app/shell/app_services.h"

#include "app/connection/node_health_vault.h"
#include "app/connection/traffic_meter.h"
#include "app/control_plane/account_identity.h"
#include "app/control_plane/error_report_state.h"
#include "app/core/locale_controller.h"
#include "app/engine/engine_service.h"
#include "app/shell/plugin_registry.h"
#include "app/shell/quit_sequence.h"
#include "app/subscriptions/subscription_store.h"

#include <QCoreApplication>
#include <QObject>

namespace velto {

namespace {

// Holds the application's services as a child of the application object, so
// that they end with it: after the event loop, the quit sequence and the
// main window (the host destroys the window before the application object).
const QString kHolderName = QStringLiteral("veltoAppServices");

class ServicesHolder : public QObject {
public:
    explicit ServicesHolder(QObject *application) : QObject(application) { setObjectName(kHolderName); }
    AppServices services;
};

} // namespace

AppServices::AppServices()
    : m_plugins(std::make_unique<PluginRegistry>())
{
    // Preferences, credentials and HTTP are still their own single
    // instances (made at first use); they move in here at their place in
    // the order.
    m_identity = std::make_unique<AccountIdentity>();
    // Endpoint failure reports name the device: the control plane lives
    // below the identity, so it asks the identity through a provider.
    AccountIdentity *identity = m_identity.get();
    m_controlPlane.setUidHashProvider([identity] { return identity->uidHash(); });
    m_errorReport = std::make_unique<ErrorReportState>();
    m_engine = std::make_unique<EngineService>();
    m_healthVault = std::make_shared<NodeHealthVault>();
    EngineService *engine = m_engine.get();
    // The meter outlives nothing it reads: the engine service is built
    // before it and destroyed after it.
    m_trafficMeter = std::make_shared<TrafficMeter>(*m_identity, m_controlPlane, [engine] { return engine->session(); });
    m_subscriptions = std::make_unique<SubscriptionStore>();
    m_locale = std::make_unique<LocaleController>();
    m_quit = std::make_unique<QuitSequence>(*m_engine, *m_subscriptions);
}

AppServices::~AppServices()
{
    // Calls still under way may keep a copy of the control plane past these
    // services; from now on it names no device rather than a gone identity.
    m_controlPlane.setUidHashProvider({});
}

HomeStateServices AppServices::homeStateServices() const
{
    return HomeStateServices::real(m_controlPlane, *m_identity, *m_errorReport, *m_engine, m_healthVault,
                                   m_trafficMeter, *m_subscriptions);
}

AppServices &AppServices::ofApplication()
{
    QCoreApplication *application = QCoreApplication::instance();
    Q_ASSERT(application);
    auto *holder = static_cast<ServicesHolder *>(application->findChild<QObject *>(kHolderName, Qt::FindDirectChildrenOnly));
    if (!holder)
        holder = new ServicesHolder(application);
    return holder->services;
}

} // namespace velto
