// The clock that deadlines and time-outs are measured on: monotonic, so
// that a change of the wall clock neither ends a wait early nor stretches it.
#pragma once

// Seconds since an arbitrary fixed point.
double PlatformMonotonicSeconds();
