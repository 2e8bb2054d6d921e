#include "app/shell/app_services.h"

#include "app/connection/node_health_vault.h"
#include "app/connection/traffic_meter.h"
#include "app/control_plane/account_identity.h"
#include "app/core/locale_controller.h"
#include "app/engine/engine_service.h"
#include "app/platform/credential_store.h"
#include "app/platform/preference_store.h"
#include "app/shell/plugin_registry.h"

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
    // The single instances not yet held here, in their order.
    PreferenceStore::instance();
    CredentialStore::instance();
    AccountIdentity::instance();
    EngineService::instance();
    m_healthVault = std::make_unique<NodeHealthVault>();
    m_trafficMeter = std::make_unique<TrafficMeter>();
    LocaleController::instance();
}

AppServices::~AppServices() = default;

HomeStateServices AppServices::homeStateServices() const
{
    return HomeStateServices::real(*m_healthVault, *m_trafficMeter);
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
