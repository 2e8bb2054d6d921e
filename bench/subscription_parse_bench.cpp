// Parsing large subscription documents: share links of mixed schemes, a Clash
// document, a base64-wrapped list and a sing-box document. Run with
// --benchmark_filter to pick one; the complexity fit should read O(N).
#include "app/subscriptions/subscription_parser.h"

#include <QByteArray>
#include <benchmark/benchmark.h>
#include <string>

namespace {

// The 8-4-4-4-12 layout takes 36 characters plus the terminator, so it fits the 40-byte buffer.
// Both ends derive from i, which keeps ids distinct: i = 10 gives
// 0000000a-2222-3333-4444-000000000046, since 70 is 0x46.
std::string uuidFor(int i)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-2222-3333-4444-%012x", i, i * 7);
    return buf;
}

// Qt's default encoding: standard alphabet, trailing padding kept, no line breaks, so a whole list
// wraps into one unbroken line.
std::string base64(const std::string &text)
{
    return QByteArray::fromStdString(text).toBase64().toStdString();
}

// Cycles through five schemes by i % 5, so a count of 100 gives 20 links of each. One link must
// stay one node, because runParse compares the parsed total with count.
std::string mixedLinks(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 5) {
        case 0:
            text += "vless://" + uuidFor(i) + "@node" + n + ".example.com:443?encryption=none&flow=xtls-rprx-vision"
                    "&security=reality&sni=www.apple.com&fp=chrome&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"
                    "&sid=6ba85179e30d4fc2&type=tcp#HK%20" + n + "%20%F0%9F%87%AD%F0%9F%87%B0";
            break;
        case 1:
            // The whole JSON object is encoded, so this case adds a base64 and a JSON decode to
            // each link.
            text += "vmess://" + base64(R"({"v":"2","ps":"JP )" + n + R"(","add":"vm)" + n
                                        + R"(.example.com","port":"443","id":")" + uuidFor(i)
                                        + R"(","aid":"0","net":"ws","type":"none","host":"cdn.example.com",)"
                                          R"("path":"/ray","tls":"tls"})");
            break;
        case 2:
            text += "trojan://password" + n + "@tr" + n + ".example.com:8443?security=tls&type=ws&path=%2Fws"
                    "&host=cdn.example.com&sni=cdn.example.com#US%20" + n;
            break;
        case 3:
            // Only the method and password are encoded here. The number's length varies the
            // padding: secret3 makes 19 bytes and ends in two equals signs, secret13 makes 20 and
            // ends in one.
            text += "ss://" + base64("aes-256-gcm:secret" + n) + "@ss" + n + ".example.com:8388#SG%20" + n;
            break;
        default:
            // The modulo keeps the last address group within four digits. Addresses repeat after
            // 9000 (i = 4 and i = 9004 both give ::5), but password and remark still differ.
            text += "hy2://pw" + n + "@[2001:db8::" + std::to_string(i % 9000 + 1)
                    + "]:4433?sni=h.example.com&obfs=salamander&obfs-password=x&insecure=1#DE%20" + n;
            break;
        }
        text += "\r\n";
    }
    return text;
}

// Even entries are one-line flow mappings and odd ones nested block mappings, so both YAML styles
// are parsed. The indentation inside the strings is syntax and must be kept.
std::string clashDocument(int count)
{
    std::string text = "mixed-port: 7890\nallow-lan: false\nproxies:\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        if (i % 2 == 0) {
            text += "  - {name: 'HK " + n + "', type: trojan, server: t" + n
                    + ".example.com, port: 443, password: pw" + n + ", sni: s.example.com, skip-cert-verify: false}\n";
        } else {
            text += "  - name: \"JP " + n + "\"\n    type: vless\n    server: v" + n
                    + ".example.com\n    port: 443\n    uuid: " + uuidFor(i)
                    + "\n    tls: true\n    network: ws\n    ws-opts:\n      path: /ray\n      headers:\n"
                      "        Host: cdn.example.com\n    reality-opts:\n      public-key: abc+def/ghi=\n"
                      "      short-id: 0a1b\n";
        }
    }
    // This group has a name and type like a proxy, but must not be counted as a node.
    text += "proxy-groups:\n  - name: auto\n    type: url-test\n";
    return text;
}

std::string singBoxDocument(int count)
{
    // The selector comes first so every node can start with a comma; it is not part of the
    // expected count.
    std::string text = R"({"log":{"level":"warn"},"outbounds":[{"type":"selector","tag":"select"})";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        text += R"(,{"type":"vless","tag":"n)" + n + R"(","server":"v)" + n
                + R"(.example.com","server_port":443,"uuid":")" + uuidFor(i)
                + R"(","tls":{"enabled":true,"server_name":"www.apple.com","utls":{"enabled":true,)"
                  R"("fingerprint":"chrome"},"reality":{"enabled":true,"public_key":"abc","short_id":"01"}}})";
    }
    text += "]}";
    return text;
}

// The text is built before the loop, so generation is not timed, while freeing each result is.
// Only the node count is checked, not the fields.
void runParse(benchmark::State &state, const std::string &text, int expected)
{
    for (auto _ : state) {
        auto nodes = velto::parseSubscriptionText(text);
        if (static_cast<int>(nodes.size()) != expected)
            state.SkipWithError("unexpected node count");
        benchmark::DoNotOptimize(nodes);
    }
    // Needs a registered range argument; this is the N of the complexity fit.
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ShareLinks(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    runParse(state, mixedLinks(count), count);
}

void BM_Base64WrappedLinks(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    // The vmess and ss links end up encoded twice, and throughput counts the longer wrapped text.
    runParse(state, base64(mixedLinks(count)), count);
}

void BM_ClashDocument(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    runParse(state, clashDocument(count), count);
}

void BM_SingBoxDocument(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    runParse(state, singBoxDocument(count), count);
}

} // namespace

// Runs at 100, 1,000 and 10,000 nodes. Complexity() without an argument picks the best-fitting
// curve, so growth worse than linear can show up in the result.
BENCHMARK(BM_ShareLinks)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_Base64WrappedLinks)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ClashDocument)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_SingBoxDocument)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMillisecond)->Complexity();
