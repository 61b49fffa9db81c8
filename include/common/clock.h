// The time that the run's waits and time-outs are measured in.
#pragma once

// Milliseconds on a clock that never goes back (not the time of day); only
// differences between two readings mean anything.
long long monotonic_ms();
