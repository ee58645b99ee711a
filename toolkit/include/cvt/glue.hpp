// Kept while the codec module moves to cvt/call.hpp, which now holds steal().
#pragma once
#include "cvt/call.hpp"
