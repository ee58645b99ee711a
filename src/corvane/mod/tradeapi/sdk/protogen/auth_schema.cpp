// The gateway handshake messages (auth.proto), registered with the protobuf runtime.
#include "cvt/cvt.hpp"
#include "cvt/proto_schema.hpp"

#include "schema.inc"

CORVANE_MODULE(m) {
    cvt::load_proto_schema(m, {"auth.proto", "auth_schema", kSerializedFile, sizeof kSerializedFile,
                               kSpans, sizeof kSpans / sizeof kSpans[0]});
}
