// Deferred signal work.
//
// Signal handlers only record that something is pending (SafePointRequest,
// SafePointRequestCancel; both async-signal-safe). The main flow calls
// SafePoint at points where it is safe to write, allocate and call libcups:
// the raster read callback, between encoded lines, and in the output
// writer. SafePoint then runs the action that the job loop registered.
//
// A cancel must not wait for a deferred action that is itself waiting (a
// status poll waiting for the device): such waits call SafePointCancelCheck,
// which runs the cancel action even while another action runs.
#pragma once

// Registers the action that SafePoint runs when a request is pending.
void SafePointSetAction(void (*action)());
// Registers the cancel action that SafePointCancelCheck runs.
void SafePointSetCancelAction(void (*cancel)());

// Async-signal-safe: marks work as pending.
void SafePointRequest();
// Async-signal-safe: marks a cancel as pending (and work as pending).
void SafePointRequestCancel();
// Forgets a pending cancel (when cancel requests stop being honoured).
void SafePointClearCancel();
bool SafePointCancelPending();

// Runs the registered action if a request is pending. Re-entrant calls made
// while the action runs do nothing.
void SafePoint();

// Runs the cancel action now when a cancel is pending, whatever else runs.
// For the waits of deferred actions; the cancel action does not return.
void SafePointCancelCheck();
