#pragma once

#include <QString>
#include <optional>

namespace velto {

// Where the engine process is, as the engine service reports it. Its texts
// ("Stopped", "Starting", "Started", "Stopping") are what the status stream's
// map form and the log carry, and what the home state records as the last
// status shown.
enum class EngineState { Stopped, Starting, Started, Stopping };

namespace engine_status {
inline const QString kKey = QStringLiteral("status");
inline const QString kStarting = QStringLiteral("Starting");
inline const QString kStarted = QStringLiteral("Started");
inline const QString kStopping = QStringLiteral("Stopping");
inline const QString kStopped = QStringLiteral("Stopped");
} // namespace engine_status

inline QString engineStateText(EngineState state)
{
    switch (state) {
    case EngineState::Starting:
        return engine_status::kStarting;
    case EngineState::Started:
        return engine_status::kStarted;
    case EngineState::Stopping:
        return engine_status::kStopping;
    case EngineState::Stopped:
        break;
    }
    return engine_status::kStopped;
}

// The state a recorded text names; nothing for a text that is none of the four.
inline std::optional<EngineState> engineStateOf(const QString &text)
{
    if (text == engine_status::kStopped)
        return EngineState::Stopped;
    if (text == engine_status::kStarting)
        return EngineState::Starting;
    if (text == engine_status::kStarted)
        return EngineState::Started;
    if (text == engine_status::kStopping)
        return EngineState::Stopping;
    return std::nullopt;
}

} // namespace velto
