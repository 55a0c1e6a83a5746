// config0.cpp - the configuration of the Python-and-retain test deliverable: a 20 ms common tick.
#include "../../../iec/iec_resource.h"

IEC_DEFINE_CONFIGURATION(20000000)
