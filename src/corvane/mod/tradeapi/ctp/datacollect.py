"""Machine fingerprint for the futures terminal information (stand-in): a few facts about
this machine, as one JSON text in UTF-8."""

import json
import platform
import socket
import uuid


def get_system_info():
    info = {
        "host_name": socket.gethostname(),
        "system": platform.system(),
        "release": platform.release(),
        "machine": platform.machine(),
        "node": "%012x" % uuid.getnode(),
    }
    return json.dumps(info, sort_keys=True).encode("utf-8")
