// config0.cpp - the probe's configuration: a 20 ms common tick.
#include "../../../iec/iec_resource.h"

IEC_DEFINE_CONFIGURATION(20000000)
