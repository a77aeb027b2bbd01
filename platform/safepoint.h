// Deferred signal work.
//
// Signal handlers only record that something is pending (SafePointRequest,
// async-signal-safe). The main flow calls SafePoint at points where it is
// safe to write, allocate and call libcups: the raster read callback,
// between encoded lines, and in the output writer. SafePoint then runs the
// action that the job loop registered.
#pragma once

// Registers the action that SafePoint runs when a request is pending.
void SafePointSetAction(void (*action)());

// Async-signal-safe: marks work as pending.
void SafePointRequest();

// Runs the registered action if a request is pending. Re-entrant calls made
// while the action runs do nothing.
void SafePoint();
