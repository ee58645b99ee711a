def gettext(message):
    return message
