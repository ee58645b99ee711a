// Type codes of the gateway packet header: packet kind, payload encoding, compression, cipher.
#include "cvt/enums.hpp"
#include "cvt/cvt.hpp"

CORVANE_MODULE(m) {
    // Each call builds an enum named by its second argument from the listed name and value pairs;
    // the integer values, not the names, are what the packet header carries.
    cvt::make_enum(m, "CompressType", {{"Normal", 0}, {"Snappy", 1}, {"Zip", 2}, {"LZ", 3}});
    cvt::make_enum(m, "ProtocolType", {{"Json", 0}, {"Protobuf", 1}, {"Binary", 2}});
    cvt::make_enum(
        m, "EncryptionType",
        {{"Normal", 0}, {"Base64", 1}, {"RsaBase64", 2}, {"DesBase64", 3}, {"AesBase64", 4}});
    // The values run from 0 to 12 without gaps; member names are used as they stand, including the
    // lowercase "kill".
    cvt::make_enum(m, "PacketType",
                   {{"NONE", 0},
                    {"ProtocolConfirm", 1},
                    {"ProtocolAuth", 2},
                    {"Auth", 3},
                    {"Login", 4},
                    {"Logout", 5},
                    {"Heartbeat", 6},
                    {"Request", 7},
                    {"Response", 8},
                    {"Push", 9},
                    {"Notice", 10},
                    {"Upload", 11},
                    {"kill", 12}});
}
