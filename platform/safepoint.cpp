/*
 * Lets signal handlers set flags that ordinary code acts on later: one flag triggers the
 * registered action, the other the cancel action.
 */
#include "platform/safepoint.h"

#include <csignal>

static volatile sig_atomic_t gPending = 0;
static volatile sig_atomic_t gCancel = 0;
static void (*gAction)() = nullptr;
static void (*gCancelAction)() = nullptr;
static bool gRunning = false;

void SafePointSetAction(void (*action)()) {
  gAction = action;
}

void SafePointSetCancelAction(void (*cancel)()) {
  gCancelAction = cancel;
}

void SafePointRequest() {
  gPending = 1;
}

void SafePointRequestCancel() {
  gCancel = 1;
  gPending = 1;
}

void SafePointClearCancel() {
  gCancel = 0;
}

bool SafePointCancelPending() {
  return gCancel != 0;
}

void SafePoint() {
  if (!gPending || gRunning || !gAction) return;
  // Cleared before the action runs, so a request arriving meanwhile stays pending for the next
  // call.
  gPending = 0;
  gRunning = true;
  gAction();
  gRunning = false;
}

void SafePointCancelCheck() {
  if (gCancel && gCancelAction) gCancelAction();
}
