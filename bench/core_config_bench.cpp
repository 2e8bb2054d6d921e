/*
 * Times CoreConfigBuilder::build as it turns a node pool, backup nodes and routing rules into one
 * configuration document. The inputs are generated once, before the timed loop, and depend only on
 * loop indexes, so each pass builds from the same data. Nodes cycle through three protocols and
 * rules through three types, which mixes the cases the builder has to handle. The document size
 * and the number of indexed outbounds are reported beside the time, so a change in speed can be
 * told apart from a change in output.
 */
#include "app/engine/core_config_builder.h"

#include <benchmark/benchmark.h>

#include <string>

using velto::Json;
using velto::NodeList;
using velto::NodePool;
using velto::NodeRecord;

namespace {

// The tag is derived from the server, so callers must pass distinct servers to get distinct tags.
// The index only chooses the protocol.
NodeRecord node(const std::string &server, int i, const char *source)
{
    NodeRecord n = Json::object();
    n["tag"] = "OR-XX-" + server;
    n["country_code"] = "XX";
    n["server"] = server;
    n["server_port"] = 443;
    n["source_type"] = source;
    n["ip_type"] = "standard";
    // For a region of 20 nodes this gives 7 vless, 7 vmess and 6 shadowsocks nodes.
    switch (i % 3) {
    case 0:
        n["protocol"] = "vless";
        n["uuid"] = "11111111-2222-3333-4444-555555555555";
        n["flow"] = "xtls-rprx-vision";
        n["security"] = "reality";
        n["sni"] = "www.cover.example";
        n["reality_pubkey"] = "abc+def/ghi=";
        n["reality_short_id"] = "0123456789abcdef";
        n["fingerprint"] = "chrome";
        break;
    case 1:
        n["protocol"] = "vmess";
        n["uuid"] = "11111111-2222-3333-4444-555555555555";
        n["security"] = "tls";
        n["transport_type"] = "ws";
        n["ws_path"] = "/ray?ed=2048";
        n["ws_host"] = "cdn.example";
        break;
    default:
        n["protocol"] = "shadowsocks";
        n["cipher"] = "aes-256-gcm";
        n["uuid"] = "password";
        n["security"] = "none";
        break;
    }
    return n;
}

// The largest build the limits allow: 12 regions of 20 nodes in the free
// pool (20 examined per region), 10 backup nodes and 500 rules.
void BM_BuildCoreConfigLargest(benchmark::State &state)
{
    NodePool pool;
    for (int r = 0; r < 12; ++r) {
        // Keys run from AZ to LZ; the second one, BZ, is the region the rules below refer to.
        const std::string key = std::string(1, static_cast<char>('A' + r)) + "Z";
        NodeList nodes;
        for (int i = 0; i < 20; ++i)
            nodes.push_back(node(key + "-" + std::to_string(i) + ".example", i, "free_scraped"));
        pool.emplace_back(key, std::move(nodes));
    }
    NodeList backups;
    for (int i = 0; i < 10; ++i)
        backups.push_back(node("fb-" + std::to_string(i) + ".example", i, "manual"));

    velto::RoutingRuleList rules;
    for (int i = 0; i < 500; ++i) {
        velto::RoutingRule rule;
        rule.id = QStringLiteral("local_%1").arg(i);
        switch (i % 3) {
        case 0:
            rule.ruleType = QStringLiteral("ip");
            // The remainder keeps the octet within 0 to 249. Wrapping causes no duplicates here: i
            // is a multiple of 3, and from 252 on the remainders are 2, 5, 8 and so forth, which
            // are not.
            rule.ipCidrs = {QStringLiteral("10.%1.0.0/16").arg(i % 250), QStringLiteral("203.0.113.%1").arg(i % 250),
                            QStringLiteral("2001:db8::%1").arg(i)};
            break;
        case 1:
            rule.ruleType = QStringLiteral("domain");
            rule.domains = {QStringLiteral("site%1.example").arg(i), QStringLiteral("cdn%1.example").arg(i)};
            break;
        default:
            rule.ruleType = QStringLiteral("app");
            rule.processName = QStringLiteral("App%1").arg(i);
            rule.domains = {QStringLiteral("app%1.example").arg(i)};
            break;
        }
        // Every fourth rule, 125 of the 500, goes direct; the rest name a region that exists in
        // the pool.
        rule.targetRegion = i % 4 == 0 ? QStringLiteral("direct") : QStringLiteral("BZ");
        rules.push_back(rule);
    }

    size_t bytes = 0;
    size_t outbounds = 0;
    for (auto _ : state) {
        const velto::BuiltCoreConfig built = velto::CoreConfigBuilder::build(
            false, rules, QStringLiteral("free_only"), 10808, pool, QStringLiteral("smart"), backups);
        bytes = built.document.size();
        outbounds = built.session.outboundTagIndex.size();
        benchmark::DoNotOptimize(built.document.data());
    }
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    state.counters["outbounds"] = static_cast<double>(outbounds);
}
BENCHMARK(BM_BuildCoreConfigLargest)->Unit(benchmark::kMicrosecond);

} // namespace
