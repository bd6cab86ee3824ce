// Process-wide state of the driver lifecycle exports.
#pragma once

// Load state: no executable directory stored.
void DriverReset();
