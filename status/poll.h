// The status polling timer: while a page's bands are read and sent, the
// device is polled 3 seconds after the page started and then 30 seconds
// after the previous poll ended.
//
// The SIGALRM handler only marks the poll as due; RunDueStatusPoll, called
// at the main flow's safe points, runs it: it stops the timer, writes out
// all print data queued so far, runs one status report and arms the timer
// again. The band loop stands still meanwhile.
#pragma once

// Arms the real-time interval timer: first expiry 3 s, interval 30 s.
// Does nothing while the timer is switched off.
void startDeviceStatusTimer();

// The timer is on by default. The printer application switches it off:
// SIGALRM is process-wide, and a threaded process cannot tell which thread
// a timer signal interrupts, so there the device is asked at the end of
// every page only. Switching off disarms a running timer.
void SetDeviceStatusTimerEnabled(bool enabled);
bool DeviceStatusTimerEnabled();
// Disarms it; a poll that was due and has not run yet is dropped.
void resetDeviceStatusTimer();
// The SIGALRM handler (installed by BeginBackChannel).
void getDeviceStatusAlarm(int signal);
// Runs the poll when one is due and the timer belongs to a page.
void RunDueStatusPoll();
