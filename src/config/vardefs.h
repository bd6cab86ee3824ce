// The definition tables of the driver's variables: names, types, access
// flags and defaults of every setting.
#pragma once

#include "config/varlist.h"

extern const VarDef DriverVarDefs[];    // CanInitDriver
extern const VarDef ExDriverVarDefs[];  // CanExInitDriver
extern const VarDef DeviceVarDefs[];    // every device object
extern const VarDef UsbVarDefs[];       // USB transport
extern const VarDef SerialVarDefs[];    // serial transport
