#pragma once

#include "support/run_task.h"

#include <QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace velto::testing {

// Turns the event loop until pred holds or limit passes; returns pred().
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(3));
// Turns the event loop for a while (background work that should NOT happen).
void spinEventLoop(std::chrono::milliseconds duration);

// How long the end of a test waits for the background work it started.
inline constexpr auto kBackgroundWorkLimit = std::chrono::seconds(10);

// Installs, once per process, the listener that ends every test only after
// the work it started without waiting (runDetached, abandoned waits) has
// ended, so that no task of one test runs on into the next. ensureApp()
// installs it; a test binary that links the test support gets it with the
// application object.
void installBackgroundWorkGuard();

// Waits (turning the event loop) until no background work is running;
// false when some is still running at the limit.
bool waitForBackgroundWork(std::chrono::milliseconds limit = kBackgroundWorkLimit);

} // namespace velto::testing
