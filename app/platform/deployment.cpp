#include "app/platform/deployment.h"

#include "app/platform/velto_error.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace velto::detail {
extern const char *const kDeploymentProfileJson;
}

namespace velto {

namespace {

// The values tests put in place of the build's own (their local service's
// ports). Kept here rather than handed down: the deployment is a constant of
// the build, read by code of every layer, and nothing of the application ever
// changes it; only a test does, before its work starts and after its work has
// ended (the test environment waits for background work in between), so
// nobody reads it while it changes.
std::optional<DeploymentValues> &overrideSlot()
{
    static std::optional<DeploymentValues> slot;
    return slot;
}

std::string textOf(const nlohmann::json &doc, const char *key)
{
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw VeltoError(QStringLiteral("deployment value %1 is not a text").arg(QString::fromUtf8(key)));
    return it->get<std::string>();
}

std::vector<std::string> listOf(const nlohmann::json &doc, const char *key)
{
    std::vector<std::string> out;
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
        return out;
    if (!it->is_array())
        throw VeltoError(QStringLiteral("deployment value %1 is not a list").arg(QString::fromUtf8(key)));
    for (const auto &v : *it) {
        if (!v.is_string())
            throw VeltoError(QStringLiteral("deployment value %1 holds a non-text").arg(QString::fromUtf8(key)));
        out.push_back(v.get<std::string>());
    }
    return out;
}

int portOf(const nlohmann::json &doc, const char *key)
{
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null())
        return 0;
    if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 65535)
        throw VeltoError(QStringLiteral("deployment value %1 is not a port").arg(QString::fromUtf8(key)));
    return int(it->get<long long>());
}

} // namespace

DeploymentValues parseDeploymentProfile(const std::string &json)
{
    nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw VeltoError(QStringLiteral("deployment profile is not a JSON object"));
    DeploymentValues v;
    v.profile = textOf(doc, "profile");
    v.controlPlaneBases = listOf(doc, "control_plane_bases");
    v.productDomain = textOf(doc, "product_domain");
    v.manifestUrl = textOf(doc, "manifest_url");
    v.dohResolvers = listOf(doc, "doh_resolvers");
    v.payloadPassphrase = textOf(doc, "payload_passphrase");
    v.dynamicKeyPrefix = textOf(doc, "dynamic_key_prefix");
    v.authProtocolTag = textOf(doc, "auth_protocol_tag");
    v.deviceHashSalt = textOf(doc, "device_hash_salt");
    v.edgeSuffixes = listOf(doc, "edge_suffixes");
    v.checkUrl = textOf(doc, "check_url");
    v.plainCheckUrl = textOf(doc, "plain_check_url");
    v.extraCheckHost = textOf(doc, "extra_check_host");
    v.speedTestUrl = textOf(doc, "speed_test_url");
    v.directResolver = textOf(doc, "direct_resolver");
    v.remoteResolver = textOf(doc, "remote_resolver");
    v.ruleSetGeositeCnUrl = textOf(doc, "rule_set_geosite_cn_url");
    v.ruleSetGeoipCnUrl = textOf(doc, "rule_set_geoip_cn_url");
    v.extraCaFile = textOf(doc, "extra_ca_file");
    v.controllerPort = portOf(doc, "controller_port");
    return v;
}

const DeploymentValues &deployment()
{
    if (overrideSlot())
        return *overrideSlot();
    // A broken profile is a build fault; failing loudly at first use beats
    // running against half a deployment.
    static const DeploymentValues builtIn = parseDeploymentProfile(detail::kDeploymentProfileJson);
    return builtIn;
}

void setDeploymentForTesting(const DeploymentValues &values)
{
    overrideSlot() = values;
}

void resetDeploymentForTesting()
{
    overrideSlot().reset();
}

} // namespace velto
