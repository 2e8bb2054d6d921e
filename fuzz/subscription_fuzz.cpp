// libFuzzer entry: any bytes are a subscription text. Beyond "no crash, no
// hang", every node must be well-formed: valid UTF-8 throughout (the strict
// JSON writer throws otherwise), the import markers, and a server and a
// credential.
#include "app/subscriptions/share_link_parser.h"
#include "app/subscriptions/subscription_parser.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void checkNode(const velto::NodeRecord &node)
{
    (void)node.dump();  // throws on malformed UTF-8
    if (!node.is_object() || node.value("country_code", "") != "CUSTOM"
        || node.value("source_type", "") != "custom_local" || node.value("ip_type", "") != "custom"
        || node.value("server", "").empty() || node.value("uuid", "").empty())
        std::abort();
    const auto port = node.value("server_port", 0LL);
    if (port < 1 || port > 65535)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (const auto &node : velto::parseSubscriptionText(text))
        checkNode(node);
    if (auto node = velto::parseShareLink(text))
        checkNode(*node);
    return 0;
}
