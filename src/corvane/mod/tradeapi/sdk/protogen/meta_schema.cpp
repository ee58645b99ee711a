// The envelope of gateway packets (meta.proto), registered with the protobuf runtime.
#include "cvt/cvt.hpp"
#include "cvt/proto_schema.hpp"

#include "schema.inc"

CORVANE_MODULE(m) {
    cvt::load_proto_schema(m, {"meta.proto", "meta_schema", kSerializedFile, sizeof kSerializedFile,
                               kSpans, sizeof kSpans / sizeof kSpans[0]});
}
