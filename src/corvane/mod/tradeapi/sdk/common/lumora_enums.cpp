// Packet kinds of the desktop-client header.
#include "cvt/cvt.hpp"
#include "cvt/enums.hpp"

CORVANE_MODULE(m) {
    cvt::make_enum(m, "PacketType", {{"Request", 1}, {"Response", 2}, {"Push", 4}});
}
