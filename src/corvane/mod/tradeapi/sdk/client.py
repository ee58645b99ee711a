"""Gateway client base (stand-in): a client holds one logged-in gateway session, which its
subclass's session maker opens when the client is built, and sends JSON calls over it."""

from corvane.mod.tradeapi.sdk.session import GatewaySession

__all__ = ["GatewayClient", "GatewaySession"]


class GatewayClient(object):
    """Subclasses set what their `_make_session` reads, then call this constructor with four
    positional values; none of them is kept (no reconnection is made)."""

    session = None

    def __init__(self, host, port, user, password):
        self.session = self._make_session()

    def _make_session(self, **kwargs):
        raise NotImplementedError("a gateway client makes its own session")

    def call_rpc_json(
        self, service_name, method_name, args, stream=False, channel_key="", service_type=0
    ):
        meta = {
            "service_name": service_name,
            "method_name": method_name,
            "channel_key": channel_key,
            "service_type": service_type,
        }
        return self.session.request_json(meta=meta, args=args, stream=stream)

    def close(self):
        """Closes the session; a second call does nothing."""
        session, self.session = self.session, None
        if session is not None:
            session.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
