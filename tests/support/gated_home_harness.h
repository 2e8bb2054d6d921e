#pragma once

#include "app/connection/connect_flow.h"
#include "app/connection/home_state.h"
#include "app/platform/detached.h"
#include "support/async_test.h"
#include "support/connection_fixture.h"
#include "support/fake_home_services.h"
#include "support/test_environment.h"

#include <QCoroTask>
#include <gtest/gtest.h>
#include <chrono>
#include <cctype>
#include <functional>
#include <memory>
#include <string>

namespace velto::testing {

// What a row does to the home state: the operation held at its gates.
using HomeOperation = std::function<QCoro::Task<>(HomeState &)>;
// What a row sets on the world and the state before an operation.
using HomeArrange = std::function<void(FakeHomeWorld &, HomeState &)>;

// One home state over the gated fake world, for tests that hold a run at a
// numbered gate and act while it waits there. A test arranges its settings
// and answers on `world` and `state`, then calls prepare(): that connects
// first where asked, applies the answers changed before the operation, and
// resets the gates so that the operation's own calls count from gate 1.
class GatedHomeHarness {
public:
    GatedHomeHarness()
    {
        ensureApp();
        state = std::make_unique<HomeState>(world.services());
        state->setScreenHooks(&hooks);
        state->subscribeStreams();
    }
    ~GatedHomeHarness()
    {
        drain();
        state.reset();
    }
    GatedHomeHarness(const GatedHomeHarness &) = delete;
    GatedHomeHarness &operator=(const GatedHomeHarness &) = delete;

    // `ready` tells whether the connection made first came up.
    void prepare(bool connectFirst, const HomeArrange &beforeOperation)
    {
        if (connectFirst) {
            runTask(state->connectFlow().toggleConnection());
            drain();
            ready = state->phase() == ConnectionPhase::Connected && world.engineRunning;
        }
        if (beforeOperation)
            beforeOperation(world, *state);
        world.resetGates();
    }

    // Lets queued events and background work end.
    void drain()
    {
        spinEventLoop(std::chrono::milliseconds(5));
        waitForBackgroundWork(std::chrono::seconds(3));
    }

    // Starts `task` without waiting; `done` turns true at its end.
    static void launch(QCoro::Task<> task, std::shared_ptr<bool> done)
    {
        runDetached(finish(std::move(task), std::move(done)), "TEST");
    }

    TempPreferences prefs;
    FakeHomeWorld world;
    RecordingScreenHooks hooks;
    std::unique_ptr<HomeState> state;
    bool ready = true;

private:
    static QCoro::Task<> finish(QCoro::Task<> task, std::shared_ptr<bool> done)
    {
        co_await std::move(task);
        *done = true;
    }
};

// Gates an undisturbed run of the row's operation passes, on a harness built
// from the row (a name, and the operation on the harness's state).
template <class Harness, class Row>
int countGates(const Row &row)
{
    Harness h(row);
    EXPECT_TRUE(h.ready) << row.name << ": the connection before the operation failed";
    runTask(row.operation(*h.state));
    h.drain();
    return h.world.gatesPassed();
}

// Holds a fresh run of the row's operation at gate k and hands the harness
// and the run's end flag to `whileHeld`, which acts, releases the gate and
// checks the end state. A run that takes a shorter way and never reaches
// gate k ends without it.
template <class Harness, class Row, class WhileHeld>
void runHeldAtGate(const Row &row, int k, WhileHeld &&whileHeld)
{
    Harness h(row);
    h.world.holdAt(k);
    auto opDone = std::make_shared<bool>(false);
    Harness::launch(row.operation(*h.state), opDone);
    ASSERT_TRUE(waitUntil([&] { return h.world.isHolding() || *opDone; }));
    if (!h.world.isHolding())
        return;  // this run took a shorter way and never reached gate k
    SCOPED_TRACE(("gate " + h.world.heldGate()).toStdString());
    whileHeld(h, opDone);
}

// A table row's name as a test name: gtest takes letters, digits and "_".
inline std::string testNameOf(std::string name)
{
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

} // namespace velto::testing
