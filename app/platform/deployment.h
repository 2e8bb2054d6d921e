#pragma once

#include <string>
#include <vector>

namespace velto {

// Values fixed for one deployment of the product (which control plane, which
// public check and resolver endpoints, the secrets shared with the control
// plane). They come from deploy/<profile>.json, compiled in at configure time;
// nothing here is chosen by the user or written in code.
struct DeploymentValues {
    std::string profile;
    std::vector<std::string> controlPlaneBases;   // the two built-in bases
    std::string productDomain;                    // product web site, endpoint filter
    std::string manifestUrl;                      // endpoint discovery manifest
    std::vector<std::string> dohResolvers;        // JSON DNS-over-HTTPS resolvers
    std::string payloadPassphrase;                // shared with the control plane
    std::string dynamicKeyPrefix;                 // ticket-derived payload keys
    std::string authProtocolTag;                  // challenge message tag
    std::string deviceHashSalt;
    std::vector<std::string> edgeSuffixes;        // serverless edge-hosting domains
    std::string checkUrl;                         // HTTPS .../generate_204
    std::string plainCheckUrl;                    // plain HTTP .../generate_204
    std::string extraCheckHost;                   // one further public web host
    std::string speedTestUrl;
    std::string directResolver;                   // IPv4 of a plain DNS resolver
    std::string remoteResolver;                   // DoH URL with an IPv4 host
    std::string ruleSetGeositeCnUrl;
    std::string ruleSetGeoipCnUrl;
    std::string extraCaFile;                      // extra trusted CA (local profiles), may be empty
    // The loopback port of the engine's controller API; 0 (the profile names
    // none, as every shipped profile) means the engine's fixed port.
    int controllerPort = 0;
};

// The values in force. Tests replace them with setDeploymentForTesting and put
// the built-in profile back with resetDeploymentForTesting.
const DeploymentValues &deployment();
void setDeploymentForTesting(const DeploymentValues &values);
void resetDeploymentForTesting();

// Parses a profile document; throws VeltoError on a malformed one.
DeploymentValues parseDeploymentProfile(const std::string &json);

} // namespace velto
