#include "status/channel.h"

#include <cstdio>

#include "filter/model.h"

static int gGetStatusMode = kStatusModeOff;

int BeginBackChannel() {
  // A fax job is never watched; print jobs stay unwatched until the
  // status channel is built (see the header).
  return ModelLanguage() == kLanguageFax ? kStatusModeOff : kStatusModeNone;
}

void EndBackChannel(int) {
  fputs("STATE: \n", stderr);
}

int GetStatusMode() {
  return gGetStatusMode;
}
void SetStatusMode(int mode) {
  gGetStatusMode = mode;
}
