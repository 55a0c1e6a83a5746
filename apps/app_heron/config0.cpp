// config0.cpp - app_heron's configuration: a 20 ms common tick, no tick modulus.
#include "../../iec/iec_resource.h"

IEC_DEFINE_CONFIGURATION(20000000)
