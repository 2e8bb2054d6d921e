#pragma once

#include "app/core/node_record.h"
#include "app/core/text_ref.h"

#include <QCoroTask>
#include <chrono>
#include <QString>

namespace velto {

class HomeState;
enum class AppLifecycleState;
enum class EngineState;

// Reactions to the engine's status events, the health and rotation timers
// of a running connection, and the application's lifecycle.
class ConnectionSupervisor {
public:
    static constexpr std::chrono::seconds kHealthTick{45};
    static constexpr std::chrono::minutes kFreeRotation{15};
    static constexpr std::chrono::minutes kPaidRotation{30};
    // A heartbeat on every third health tick.
    static constexpr int kHeartbeatEveryTicks = 3;
    // An engine that stops this soon after the recorded start failed to start.
    static constexpr std::chrono::milliseconds kCoreErrorWindow{1500};
    // Wait after a resume before the active group is re-tested.
    static constexpr std::chrono::seconds kResumeCheckDelay{2};
    static constexpr int kCustomTagLength = 26;
    static constexpr int kRegionTagLength = 22;

    explicit ConnectionSupervisor(HomeState &state) : m_state(state) {}

    // One status event of the engine, on a later turn than the call that
    // sent it.
    void onEngineStatus(EngineState status);
    void armHealthTimers();
    void onHealthTick();
    bool isTrafficIdle() const;
    void didChangeAppLifecycleState(AppLifecycleState lifecycle);
    void onLifecycleResumedCheck();
    // The route label of a node: flag, country name and short tag; the
    // country name follows the language (the reference), the label is its
    // text now.
    TextRef connectedNodeText(const QString &region, const NodeRecord &node) const;
    QString connectedNodeLabel(const QString &region, const NodeRecord &node) const;
    TextRef routingModeText() const;
    QString routingModeLabel() const;
    static bool isFallbackNode(const NodeRecord &node);
    // The first `length` characters and "...", or the text when not longer.
    static QString truncated(const QString &text, int length);
    // The rotation period in force for the current exit mode and group.
    std::chrono::minutes rotationPeriod() const;

private:
    bool isBusyOrAway() const;
    static bool isOwnFailureText(const TextRef &text);
    QCoro::Task<> resumedCheck();

    HomeState &m_state;
};

} // namespace velto
