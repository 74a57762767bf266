"""The sign-in browser: `webbrowser` runs it with the sign-in URL when BROWSER names it.

Like a browser it returns at once; a detached copy of it then does what the front end makes
the browser do after signing the user in: it requests the `redirect_uri` of the sign-in URL
with the query key "username" set to SIGNIN_USER. What it got is written to SIGNIN_REPORT
as JSON. With `--stay SECONDS` before the URL it is a browser that stays in the foreground:
it follows the URL itself, then runs that long before it returns.
"""

import http.client
import json
import os
import subprocess
import sys
import time
import urllib.parse


def follow(sign_in_url):
    redirect_uri = urllib.parse.parse_qs(urllib.parse.urlsplit(sign_in_url).query)["redirect_uri"][0]
    callback = urllib.parse.urlsplit(redirect_uri)
    path = callback.path + "?" + urllib.parse.urlencode({"username": os.environ["SIGNIN_USER"]})
    # http.client rather than urllib: no proxy settings from the environment apply
    connection = http.client.HTTPConnection(callback.hostname, callback.port, timeout=30)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        report = {"sign_in_url": sign_in_url, "status": answer.status,
                  "content_type": answer.getheader("Content-type"), "page": answer.read().decode("utf-8")}
    finally:
        connection.close()
    with open(os.environ["SIGNIN_REPORT"], "w", encoding="utf-8") as file:
        json.dump(report, file)


if __name__ == "__main__":
    if sys.argv[1] == "--follow":
        follow(sys.argv[2])
    elif sys.argv[1] == "--stay":
        follow(sys.argv[3])
        time.sleep(float(sys.argv[2]))
    else:
        subprocess.Popen([sys.executable, __file__, "--follow", sys.argv[1]], start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
