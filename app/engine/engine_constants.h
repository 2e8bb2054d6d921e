#pragma once

#include <array>
#include <string_view>

// Fixed values of the engine configuration document, in one place. Public
// endpoints (check URLs, resolvers, rule-set locations) are deployment values
// and live in app/platform/deployment.h instead.
namespace velto::engine {

// Controller API of the core engine: loopback only, fixed port.
inline constexpr std::string_view kClashApiHost = "127.0.0.1";
inline constexpr int kClashApiPort = 19090;
inline constexpr std::string_view kClashApiController = "127.0.0.1:19090";

// Bytes of randomness behind one controller secret (hex-encoded: 32 chars).
inline constexpr int kClashSecretBytes = 16;

// The mixed proxy port readers see before any build configured one: the
// default of the local port setting.
inline constexpr int kDefaultMixedPort = 10808;

// Group tags and fixed outbound tags.
inline constexpr std::string_view kTagAuto = "outbound-auto";
inline constexpr std::string_view kTagPublic = "outbound-public";
inline constexpr std::string_view kTagFallback = "outbound-fallback";
inline constexpr std::string_view kGroupTagPrefix = "outbound-";
inline constexpr std::string_view kTagDirect = "direct";
inline constexpr std::string_view kTagBlock = "block";
inline constexpr std::string_view kTagDnsOut = "dns-out";
inline constexpr std::string_view kTagMixedIn = "mixed-in";
inline constexpr std::string_view kBackupTagPrefix = "fb_node_";
inline constexpr std::string_view kDnsDirect = "dns-direct";
inline constexpr std::string_view kDnsRemote = "dns-remote";
inline constexpr std::string_view kRuleSetGeositeCn = "geosite-cn";
inline constexpr std::string_view kRuleSetGeoipCn = "geoip-cn";

// URL-test groups.
inline constexpr std::string_view kUrlTestInterval = "3m";
inline constexpr std::string_view kUrlTestIdleTimeout = "30m";
inline constexpr int kUrlTestTolerance = 100;

// How many nodes of one pool key are looked at, how many of them may join the
// main group, and how large the main group may grow in all.
struct PoolLimits {
    int examined;
    int mainPerKey;
    int mainInAll;
};
inline constexpr PoolLimits kCustomPoolLimits{50, 30, 30};
inline constexpr PoolLimits kFreeOnlyPoolLimits{20, 12, 12};
inline constexpr PoolLimits kDefaultPoolLimits{10, 3, 12};
inline constexpr int kMaxBackupOutbounds = 10;

// Smart routing: mainland-China services go direct. The first entry is the
// country's top-level domain; the 28 after it are service domains.
inline constexpr std::array<std::string_view, 29> kSmartDirectDomainSuffixes{
    ".cn",
    "baidu.com", "bdstatic.com", "qq.com", "taobao.com", "tmall.com",
    "jd.com", "alipay.com", "alicdn.com", "aliyun.com", "weibo.com",
    "163.com", "126.com", "bilibili.com", "hdslb.com", "douyin.com",
    "toutiao.com", "zhihu.com", "xiaomi.com", "huawei.com", "meituan.com",
    "ctrip.com", "youku.com", "iqiyi.com", "sohu.com", "douban.com",
    "pinduoduo.com", "kuaishou.com", "csdn.net",
};

// The part of the list above that the DNS rules also send to the direct
// resolver: the top-level domain and five of the busiest service domains.
inline constexpr std::array<std::string_view, 6> kSmartDirectDnsSuffixes{
    ".cn", "baidu.com", "qq.com", "taobao.com", "jd.com", "bilibili.com",
};

inline constexpr std::array<std::string_view, 20> kSmartDirectKeywords{
    "baidu", "alibaba", "alipay", "taobao", "tmall",
    "tencent", "wechat", "weibo", "bilibili", "douyin",
    "zhihu", "jingdong", "meituan", "xiaomi", "huawei",
    "iqiyi", "youku", "netease", "pinduoduo", "kuaishou",
};

// TLS client fingerprints the engine's uTLS layer knows.
inline constexpr std::array<std::string_view, 10> kKnownFingerprints{
    "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized",
};
inline constexpr std::string_view kDefaultFingerprint = "chrome";

} // namespace velto::engine
