"""Payload codec of protobuf requests and replies (stand-in): a request message goes out as its
serialized bytes, and a reply stays in serialized form for the caller to parse."""


def encode(message):
    return message.SerializeToString()


def decode(data):
    return bytes(data)
