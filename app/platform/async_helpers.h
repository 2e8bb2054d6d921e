#pragma once

// All of the program's building blocks for asynchronous work, for code that
// uses several of them. Each lives in a file of its own.

#include "app/platform/background_work.h"
#include "app/platform/cancel_token.h"
#include "app/platform/next_turn.h"
#include "app/platform/precise_sleep.h"
#include "app/platform/serial_gate.h"
#include "app/platform/single_flight.h"
#include "app/platform/with_timeout.h"
