// The status report: what runs at the end of every watched page and at
// every poll of the status timer.
//
// Translating the device's code into printer-state reasons, the state and
// message lines and the hold loop are not built yet. Until they are, a
// report polls the device when nothing is pending (getDeviceStatusSub) and
// then forgets what the poll brought: no reason and no message reaches the
// scheduler, and the job is never held.
#pragma once

// One status report; timeout (seconds) is that of the poll.
void getDeviceStatus(double timeout);
