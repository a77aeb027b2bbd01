#include "platform/safepoint.h"

#include <csignal>

static volatile sig_atomic_t gPending = 0;
static void (*gAction)() = nullptr;
static bool gRunning = false;

void SafePointSetAction(void (*action)()) {
  gAction = action;
}

void SafePointRequest() {
  gPending = 1;
}

void SafePoint() {
  if (!gPending || gRunning || !gAction) return;
  gPending = 0;
  gRunning = true;
  gAction();
  gRunning = false;
}
