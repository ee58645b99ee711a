"""Errors of the platform's service clients (stand-in)."""


class ContactServerError(Exception):
    """A service answered with an HTTP status other than success; `code` is that status."""

    def __init__(self, *args, code=None):
        super().__init__(*args)
        self.code = code
