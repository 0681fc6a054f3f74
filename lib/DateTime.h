#pragma once

// Monotonic high-resolution clock in seconds; only differences between two readings mean anything.
// Throws clXDateTime when the clock cannot be read.
double DateTime_HighResNow();
