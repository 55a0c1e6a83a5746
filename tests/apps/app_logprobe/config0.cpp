// config0.cpp - the log probe's configuration: a 1 ms common tick.
#include "../../../iec/iec_resource.h"

IEC_DEFINE_CONFIGURATION(1000000)
