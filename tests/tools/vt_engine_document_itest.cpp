// Documents the stand-in engine must refuse at start, and one it must run.
// None of these binds the fixed controller port.

#include "app/core/json.h"
#include "support/local_http_server.h"
#include "support/loopback_ports.h"
#include "support/test_environment.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

namespace {

using velto::Json;
using velto::testing::ChildStart;
using velto::testing::LocalHttpServer;
using velto::testing::portForAChild;

// Limits each single wait for the engine, not a whole test.
constexpr int kWaitMs = 5000;

QString engineProgram()
{
    return QStringLiteral(VELTO_BUILD_DIR "/bin/data/bin/vt_engine");
}

// The defaults describe a run that never took place, so an attempt that ends before the engine is
// started cannot pass for a refusal with a finished process.
struct Outcome {
    bool finished = false;
    int exitCode = -1;
    QString stderrText;
};

// Runs the engine to its end, for documents and arguments it should refuse. An engine that accepts
// its document keeps running, is killed after kWaitMs and comes back with finished false; one that
// could not be started also gives false.
Outcome runEngine(const QStringList &arguments)
{
    QProcess process;
    process.start(engineProgram(), arguments);
    Outcome outcome;
    outcome.finished = process.waitForFinished(kWaitMs);
    if (!outcome.finished) {
        process.kill();
        // Waits for the killed process to be gone before its exit code and its remaining output
        // are read.
        process.waitForFinished(kWaitMs);
    }
    outcome.exitCode = process.exitCode();
    outcome.stderrText = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

class VtEngineDocumentTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { velto::testing::ensureApp(); }

    void SetUp() override { pickPorts(); }

    // Fresh ports for the engine; it cannot be given them held, so a test
    // running beside this one may take one first.
    void pickPorts()
    {
        m_mixedPort = portForAChild();
        // Neither port is held, so the second request may return the first number again. With
        // equal ports the engine would collide with itself.
        do
            m_controllerPort = portForAChild();
        while (m_controllerPort == m_mixedPort);
    }

    // The base that the refusal cases change in one place each. It has to be acceptable as it
    // stands, or a case could be refused for something other than its own edit; the last test in
    // this suite runs it unchanged. Other tests rely on its tags, such as "ss-1", "hy2-1" and
    // "outbound-auto", and on the order of its route rules.
    Json validDocument() const
    {
        Json doc;
        doc["log"] = {{"level", "info"}, {"timestamp", true}};
        // Reads the port members at the time of the call, so a document made before pickPorts()
        // still names the old ports.
        doc["experimental"] = {{"clash_api",
                                {{"external_controller", "127.0.0.1:" + std::to_string(m_controllerPort)},
                                 {"secret", "0123456789abcdef0123456789abcdef"}}}};
        doc["inbounds"] = Json::array({{{"type", "mixed"},
                                        {"tag", "mixed-in"},
                                        {"listen", "127.0.0.1"},
                                        {"listen_port", m_mixedPort},
                                        {"sniff", true}}});
        doc["outbounds"] = Json::array({
            {{"type", "shadowsocks"}, {"tag", "ss-1"}, {"server", "127.0.0.1"}, {"server_port", 9},
             {"method", "aes-128-gcm"}, {"password", "p"}},
            {{"type", "trojan"}, {"tag", "trojan-1"}, {"server", "127.0.0.1"}, {"server_port", 9},
             {"password", "p"}},
            {{"type", "hysteria2"}, {"tag", "hy2-1"}, {"server", "127.0.0.1"}, {"server_port", 9},
             {"password", "p"}, {"obfs", {{"type", "salamander"}, {"password", "o"}}}},
            {{"type", "vless"}, {"tag", "reality-1"}, {"server", "127.0.0.1"}, {"server_port", 9},
             {"uuid", "7f1c2b58-3d6e-4c4a-9f0e-2a7c1d9b8e11"},
             {"tls", {{"enabled", true}, {"reality", {{"enabled", true}, {"public_key", kKey}, {"short_id", ""}}}}}},
            {{"type", "shadowsocks"}, {"tag", "ss-2022"}, {"server", "127.0.0.1"}, {"server_port", 9},
             {"method", "2022-blake3-aes-128-gcm"}, {"password", "p"}},
            {{"type", "vmess"}, {"tag", "vmess-1"}, {"server", "127.0.0.1"}, {"server_port", 9},
             {"uuid", "7f1c2b58-3d6e-4c4a-9f0e-2a7c1d9b8e11"}},
            {{"type", "urltest"}, {"tag", "outbound-auto"}, {"outbounds", {"ss-1", "trojan-1", "hy2-1", "vmess-1"}},
             {"url", "http://127.0.0.1:9/generate_204"}, {"interval", "3m"}, {"tolerance", 100}},
            {{"type", "direct"}, {"tag", "direct"}},
            {{"type", "block"}, {"tag", "block"}},
            {{"type", "dns"}, {"tag", "dns-out"}},
        });
        // The position of the process_name rule matters: it stands at index 2, and the last test
        // looks for that number in the engine's log.
        doc["route"] = {{"rules", Json::array({{{"protocol", "dns"}, {"outbound", "dns-out"}},
                                               {{"ip_is_private", true}, {"outbound", "direct"}},
                                               {{"process_name", {"Telegram"}}, {"outbound", "direct"}}})},
                        {"final", "outbound-auto"}};
        return doc;
    }

    // Replaces the one document in the test's directory and returns its path. The file is closed
    // when the function returns, so the text is complete on disk before a caller passes the path
    // to the engine. A second call overwrites the first document, so a path should be used before
    // the next write.
    QString write(const QByteArray &text)
    {
        const QString path = m_dir.path() + QStringLiteral("/vt_session.dat");
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text);
        return path;
    }

    // A key the engine accepts, 43 characters long. At 6 bits each that makes 258 bits, enough for
    // 32 bytes without padding. The short id cases use it so that the id is the only thing wrong.
    static constexpr const char *kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

    // Adds a REALITY vless outbound with this key and short id.
    void reality(Json &doc, const char *key, const char *shortId)
    {
        // The tag is not used in validDocument(), so the refusal cannot come from a duplicate.
        doc["outbounds"].push_back(
            {{"type", "vless"}, {"tag", "vless-1"}, {"server", "127.0.0.1"}, {"server_port", 9},
             {"uuid", "7f1c2b58-3d6e-4c4a-9f0e-2a7c1d9b8e11"},
             {"tls",
              {{"enabled", true},
               {"server_name", "cover.example"},
               {"reality", {{"enabled", true}, {"public_key", key}, {"short_id", shortId}}}}}});
    }

    // Returns a reference into doc, so that a case can edit the outbound in place. Adding to the
    // outbounds array can move its elements, so the reference must not be kept across a push_back.
    Json &outbound(Json &doc, const char *tag)
    {
        for (Json &o : doc["outbounds"])
            if (o["tag"] == tag)
                return o;
        // A mistyped tag stops the test here instead of leaving the document unedited.
        throw std::runtime_error("no such outbound in the test document");
    }

    // gtest makes a new fixture object for each test, so the directory and both ports belong to
    // one test alone.
    QTemporaryDir m_dir;
    quint16 m_mixedPort = 0;
    quint16 m_controllerPort = 0;
};

// Each case needs three things: the engine ends by itself, reports a nonzero code and names the
// expected reason. The message matters most, since a document refused for some other fault would
// satisfy the first two.
TEST_F(VtEngineDocumentTest, RefusesDocumentsItCannotRun)
{
    struct Case {
        const char *name;
        // A function and not a finished text, because the document depends on the ports of the
        // running fixture. It is called only when its case is run.
        std::function<QByteArray(VtEngineDocumentTest &)> text;
        const char *message;
    };
    // Turns an edit into a text function that starts from a new valid document, so no case sees
    // the changes of another. The edit is captured by value because the returned lambda outlives
    // this call's parameter.
    auto edited = [](std::function<void(VtEngineDocumentTest &, Json &)> edit) {
        return [edit](VtEngineDocumentTest &t) {
            Json doc = t.validDocument();
            edit(t, doc);
            return QByteArray::fromStdString(doc.dump(2));
        };
    };
    const std::vector<Case> cases{
        {"malformed JSON", [](VtEngineDocumentTest &) { return QByteArray(R"({"outbounds": [)"); }, "malformed JSON"},
        {"not an object", [](VtEngineDocumentTest &) { return QByteArray("[]"); }, "not a JSON object"},
        {"unknown outbound type",
         edited([](VtEngineDocumentTest &, Json &d) { d["outbounds"].push_back({{"type", "warp"}, {"tag", "w"}}); }),
         "unknown outbound type \"warp\""},
        {"duplicate tag",
         edited([](VtEngineDocumentTest &, Json &d) { d["outbounds"].push_back({{"type", "direct"}, {"tag", "ss-1"}}); }),
         "duplicate outbound tag \"ss-1\""},
        {"group naming a missing tag",
         edited([](VtEngineDocumentTest &t, Json &d) { t.outbound(d, "outbound-auto")["outbounds"].push_back("ghost"); }),
         "names missing outbound \"ghost\""},
        {"selector default outside its members",
         edited([](VtEngineDocumentTest &, Json &d) {
             // "block" is an outbound of the document, so the default names something that exists.
             // Only its absence from the group's own members is wrong.
             d["outbounds"].push_back(
                 {{"type", "selector"}, {"tag", "sel"}, {"outbounds", {"direct"}}, {"default", "block"}});
         }),
         "default \"block\" is not one of its members"},
        {"group containing itself",
         edited([](VtEngineDocumentTest &, Json &d) {
             // A cycle of two groups, a to b and back to a. The first names b before b appears in
             // the array, and the expected message is still the cycle, not a missing outbound.
             d["outbounds"].push_back({{"type", "selector"}, {"tag", "a"}, {"outbounds", {"b"}}});
             d["outbounds"].push_back({{"type", "selector"}, {"tag", "b"}, {"outbounds", {"a"}}});
         }),
         "contains itself"},
        {"empty group",
         edited([](VtEngineDocumentTest &t, Json &d) { t.outbound(d, "outbound-auto")["outbounds"] = Json::array(); }),
         "at least one member"},
        {"rule naming a missing outbound",
         edited([](VtEngineDocumentTest &, Json &d) {
             // Stands behind the valid rules, so the engine must check the targets of all rules
             // and not just the first.
             d["route"]["rules"].push_back({{"domain", {"x.test"}}, {"outbound", "ghost"}});
         }),
         "names missing outbound \"ghost\""},
        {"final naming a missing outbound",
         edited([](VtEngineDocumentTest &, Json &d) { d["route"]["final"] = "ghost"; }),
         "route final names missing outbound \"ghost\""},
        {"shadowsocks without a port",
         edited([](VtEngineDocumentTest &t, Json &d) { t.outbound(d, "ss-1").erase("server_port"); }),
         "has no \"server_port\""},
        {"port out of range",
         edited([](VtEngineDocumentTest &, Json &d) { d["inbounds"][0]["listen_port"] = 70000; }),
         "port must be a number"},
        {"outbound without a tag",
         edited([](VtEngineDocumentTest &, Json &d) { d["outbounds"].push_back({{"type", "direct"}}); }),
         "has no \"tag\""},
        // One outbound the real engine cannot load makes it refuse the whole
        // document; the stand-in does the same, so such a node shows in tests.
        {"REALITY key that is not 32 bytes of base64url",
         edited([](VtEngineDocumentTest &t, Json &d) { t.reality(d, "abc-def_ghi", "0a1b"); }),
         "outbound \"vless-1\": invalid public_key"},
        {"REALITY key in standard base64",
         edited([](VtEngineDocumentTest &t, Json &d) {
             // The characters + and / belong to standard base64; the URL form uses - and _ in
             // their place. The engine has to refuse this alphabet and not quietly convert it.
             t.reality(d, "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/Pn8", "");
         }),
         "invalid public_key"},
        {"REALITY short id of odd length",
         edited([](VtEngineDocumentTest &t, Json &d) { t.reality(d, kKey, "abc"); }), "invalid short_id \"abc\""},
        {"REALITY short id longer than 16 digits",
         edited([](VtEngineDocumentTest &t, Json &d) { t.reality(d, kKey, "0123456789abcdef01"); }),
         "invalid short_id"},
        {"hysteria2 obfs other than salamander",
         edited([](VtEngineDocumentTest &t, Json &d) {
             // Replaces the whole object but keeps a password, so the type is the only thing the
             // engine can object to.
             t.outbound(d, "hy2-1")["obfs"] = {{"type", "gost"}, {"password", "o"}};
         }),
         "outbound \"hy2-1\": unknown obfs type \"gost\""},
        {"shadowsocks method of Clash only",
         edited([](VtEngineDocumentTest &t, Json &d) { t.outbound(d, "ss-1")["method"] = "aes-128-ccm"; }),
         "outbound \"ss-1\": unknown method \"aes-128-ccm\""},
    };
    for (const Case &c : cases) {
        // The runs follow one another, so each case can reuse the same file: the engine before it
        // has ended or been killed.
        const Outcome outcome = runEngine({QStringLiteral("run"), QStringLiteral("-c"), write(c.text(*this))});
        EXPECT_TRUE(outcome.finished) << c.name;
        EXPECT_NE(outcome.exitCode, 0) << c.name;
        EXPECT_TRUE(outcome.stderrText.contains(QString::fromUtf8(c.message)))
            << c.name << ": " << outcome.stderrText.toStdString();
    }
}

// Runs a valid document twice, once with each of its two ports already occupied. The expected
// messages differ, so the test also shows which listener failed.
TEST_F(VtEngineDocumentTest, RefusesAPortInUse)
{
    struct Case {
        const char *name;
        bool controller;
        const char *message;
    };
    for (const Case &c : {Case{"mixed port", false, "cannot listen on 127.0.0.1"},
                          Case{"controller port", true, "controller: cannot listen"}}) {
        // The port in use is held here; the other one is handed over free,
        // and a test beside this one may take it first: then fresh ones.
        QTcpServer holder;
        Outcome outcome;
        velto::testing::startWithFreshPorts([&] {
            pickPorts();
            // A repeated attempt finds the holder still listening from the one before, and
            // QTcpServer refuses to listen a second time until it is closed.
            holder.close();
            // Port 0 lets the system choose a free port, which stays occupied as long as holder
            // listens.
            if (!holder.listen(QHostAddress::LocalHost, 0))
                return ChildStart::Failed;
            // A reference to the member, so that the assignment below reaches validDocument().
            quint16 &held = c.controller ? m_controllerPort : m_mixedPort;
            const quint16 other = c.controller ? m_mixedPort : m_controllerPort;
            // The other port is not held, so the system may hand out that very number. Both
            // listeners would then share one port and the message would not show which case was
            // tested.
            if (holder.serverPort() == other)
                return ChildStart::PortTaken;
            held = holder.serverPort();
            outcome = runEngine({QStringLiteral("run"), QStringLiteral("-c"),
                                 write(QByteArray::fromStdString(validDocument().dump()))});
            // Looks for the other port's number, either followed by a colon or at the very end of
            // the output. With 4001 as the other port, a message about 40012 matches neither form.
            // A hit means that another process took that port, so the refusal says nothing about
            // the held one.
            const bool otherTaken = outcome.stderrText.contains(QStringLiteral(":%1:").arg(other))
                || outcome.stderrText.endsWith(QStringLiteral(":%1").arg(other));
            // Up here only ends the attempts: the engine has given the answer to be checked,
            // although it is expected to have exited.
            return otherTaken ? ChildStart::PortTaken : ChildStart::Up;
        });
        EXPECT_TRUE(outcome.finished) << c.name;
        EXPECT_NE(outcome.exitCode, 0) << c.name;
        EXPECT_TRUE(outcome.stderrText.contains(QString::fromUtf8(c.message)))
            << c.name << ": " << outcome.stderrText.toStdString();
    }
}

// The two mistakes have separate exit codes: 2 for wrong arguments, 1 for a document that cannot
// be read.
TEST_F(VtEngineDocumentTest, RefusesABadCommandLineOrAMissingFile)
{
    const Outcome noArguments = runEngine({});
    EXPECT_EQ(noArguments.exitCode, 2);
    EXPECT_TRUE(noArguments.stderrText.contains(QStringLiteral("usage: vt_engine run -c FILE")));

    const Outcome missing = runEngine({QStringLiteral("run"), QStringLiteral("-c"), m_dir.path() + "/absent.json"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.stderrText.contains(QStringLiteral("cannot run"))) << missing.stderrText.toStdString();
}

// The counterpart of the refusals: outbounds the engine cannot dial and rules it does not apply
// must be reported in its log without keeping it from running.
TEST_F(VtEngineDocumentTest, RunsADocumentWithProtocolsItCannotDialAndRulesItSkips)
{
    QProcess engine;
    QString log;
    // Up once the mixed port accepts; an engine that could not listen on a
    // port taken meanwhile by a test beside this one gets fresh ports.
    const ChildStart started = velto::testing::startWithFreshPorts([&] {
        // Writes the document anew for each attempt, so it carries the ports chosen at the end of
        // the failed one. The first attempt uses those from SetUp().
        engine.start(engineProgram(), {QStringLiteral("run"), QStringLiteral("-c"),
                                       write(QByteArray::fromStdString(validDocument().dump(2)))});
        if (!engine.waitForStarted(kWaitMs))
            return ChildStart::Failed;
        LocalHttpServer::spinUntil(
            [&] {
                // Every poll needs a new socket, since a refused one has ended its attempt. The
                // engine's exit also ends the polling.
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, m_mixedPort);
                return probe.waitForConnected(100) || engine.state() != QProcess::Running;
            },
            kWaitMs);
        // The process state decides, not the probe: whoever took the port first may have accepted
        // the connection.
        if (engine.state() == QProcess::Running)
            return ChildStart::Up;
        engine.waitForFinished(kWaitMs);
        log = QString::fromUtf8(engine.readAllStandardError());
        if (!log.contains(QStringLiteral("cannot listen")))
            return ChildStart::Failed;
        // New ports are picked only after a failed listen, and the next attempt puts them into its
        // document.
        pickPorts();
        return ChildStart::PortTaken;
    });
    ASSERT_EQ(started, ChildStart::Up) << log.toStdString();
    // Still up a moment later.
    EXPECT_FALSE(engine.waitForFinished(1000));
    EXPECT_EQ(engine.state(), QProcess::Running);
    // The log is read only after the engine has stopped, so it holds everything this run wrote.
    engine.terminate();
    ASSERT_TRUE(engine.waitForFinished(kWaitMs));
    EXPECT_EQ(engine.exitCode(), 0);
    log = QString::fromUtf8(engine.readAllStandardError());
    // The engine counts rules from zero: dns is 0, ip_is_private is 1 and process_name is 2.
    // Inserting a rule before it in validDocument() changes this number.
    EXPECT_TRUE(log.contains(QStringLiteral("not used: route rule 2 (process_name)"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("cannot dial protocol \"trojan\""))) << log.toStdString();
}

} // namespace
