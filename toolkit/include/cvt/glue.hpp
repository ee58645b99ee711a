// Transitional: cvt::steal now lives in cvt/call.hpp.
#pragma once
#include "cvt/call.hpp"
