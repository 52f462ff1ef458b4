// The async kit: a fixed thread pool running C++20 coroutines.
//
// Design rules:
// - Every suspension point remembers the executor it suspended on and resumes the
//   coroutine by posting it back to that executor. Pool workers resume pool work; the
//   caller's thread inside `block_on` resumes its own work. So a coroutine started by
//   `block_on` keeps running on the caller's thread, and node tasks stay on the pool.
// - No worker ever blocks waiting for another task: channels, one-shots, semaphores and
//   timers suspend the awaiting coroutine instead.
// - A coroutine may be resumed on another thread than the one it suspended on: it must
//   not hold references to thread-local state across a suspension.
// - No exception escapes a worker: `Task` captures exceptions and rethrows them in the
//   awaiter; the worker loop catches anything else.
//
// One header per facility under kit/async/; this one includes them all.
#pragma once

#include "kit/async/block_on.h"
#include "kit/async/channel.h"
#include "kit/async/executor.h"
#include "kit/async/generator.h"
#include "kit/async/memory_budget.h"
#include "kit/async/one_shot.h"
#include "kit/async/semaphore.h"
#include "kit/async/task.h"
#include "kit/async/thread_pool.h"
#include "kit/async/timer.h"
